// Event identifiers of the message catalog (events/messages.mc).
// Bits 31-30 severity, 27-16 facility, 15-0 a running code.
#pragma once
#include <cstdint>

// Category names (entries 1 to 5 of the catalog).
constexpr uint32_t CATEGORY_SYSTEM = 0x00000001;
constexpr uint32_t CATEGORY_SERVICE = 0x00000002;
constexpr uint32_t CATEGORY_NETWORK = 0x00000003;
constexpr uint32_t CATEGORY_VAV_CARD = 0x00000004;
constexpr uint32_t CATEGORY_VESKAN = 0x00000005;

// Service life cycle and configuration.
constexpr uint32_t MSG_SERVICE_STARTED = 0x4F000109;
constexpr uint32_t MSG_SERVICE_STOPPED = 0x4F00010E;
constexpr uint32_t MSG_DISPLAY_NAME = 0x4F001100;
constexpr uint32_t MSG_DESCRIPTION = 0x4F001101;
constexpr uint32_t MSG_STOP_PENDING_REPORT_FAILED = 0x8F000100;
constexpr uint32_t MSG_EVENT_SOURCE_FAILED = 0x8F000101;
constexpr uint32_t MSG_START_PENDING_REPORT_FAILED = 0x8F000103;
constexpr uint32_t MSG_STOPPED_REPORT_FAILED = 0x8F000105;
constexpr uint32_t MSG_CONTROL_HANDLER_FAILED = 0xCF000102;
constexpr uint32_t MSG_STOP_EVENT_FAILED = 0xCF000104;
constexpr uint32_t MSG_RUNNING_REPORT_FAILED = 0xCF000106;
constexpr uint32_t MSG_WORKER_THREAD_FAILED = 0xCF000107;
constexpr uint32_t MSG_CURL_INIT_FAILED = 0xCF000108;
constexpr uint32_t MSG_SERVICE_FAILED = 0xCF00010D;
constexpr uint32_t MSG_UNKNOWN_WAKE_UP = 0xCF00011E;
constexpr uint32_t MSG_JSON_SIZE_MISMATCH = 0xCF000127;
constexpr uint32_t MSG_CONFIG_KEY_OPEN_FAILED = 0xCF00012F;
constexpr uint32_t MSG_CONFIG_KEY_CREATE_FAILED = 0xCF000130;
constexpr uint32_t MSG_UUID_QUERY_FAILED = 0xCF000131;
constexpr uint32_t MSG_UUID_SET_FAILED = 0xCF000132;
constexpr uint32_t MSG_UUID_CREATE_FAILED = 0xCF000133;
constexpr uint32_t MSG_UUID_READ_FAILED = 0xCF000134;
constexpr uint32_t MSG_UUID_NOT_TEXT = 0xCF000135;
constexpr uint32_t MSG_CONFIG_KEY_CREATE_FAILED_2 = 0xCF00013C;
constexpr uint32_t MSG_BASE_URL_QUERY_FAILED = 0xCF00013D;
constexpr uint32_t MSG_BASE_URL_SET_FAILED = 0xCF00013E;
constexpr uint32_t MSG_BASE_URL_READ_FAILED = 0xCF00013F;
constexpr uint32_t MSG_BASE_URL_NOT_TEXT = 0xCF000140;
constexpr uint32_t MSG_PROXY_URL_READ_FAILED = 0xCF000141;
constexpr uint32_t MSG_PROXY_URL_NOT_TEXT = 0xCF000142;

// Process resources.
constexpr uint32_t MSG_MODULE_PATH_FAILED = 0xC0FF010A;
constexpr uint32_t MSG_MESSAGES_DLL_LOAD_FAILED = 0xC0FF010B;
constexpr uint32_t MSG_MESSAGES_DLL_FORMAT_FAILED = 0xC0FF010C;
constexpr uint32_t MSG_TOKEN_LIST_EVENT_FAILED = 0xC0FF0112;
constexpr uint32_t MSG_EXCHANGE_THREAD_FAILED = 0xC0FF0113;
constexpr uint32_t MSG_MAIN_WAIT_FAILED = 0xC0FF0114;
constexpr uint32_t MSG_PCSC_EVENT_FAILED = 0xC0FF0115;
constexpr uint32_t MSG_MONITOR_THREAD_FAILED = 0xC0FF0116;
constexpr uint32_t MSG_MAIN_WAIT_UNEXPECTED = 0xC0FF0117;
constexpr uint32_t MSG_CRYPTO_EVENT_FAILED = 0xC0FF011C;
constexpr uint32_t MSG_CRYPTO_THREAD_FAILED = 0xC0FF011D;
constexpr uint32_t MSG_RESET_EVENT_FAILED = 0xC0FF0121;
constexpr uint32_t MSG_MONITOR_SET_EVENT_FAILED = 0xC0FF0122;
constexpr uint32_t MSG_MONITOR_WAIT_FAILED = 0xC0FF0123;
constexpr uint32_t MSG_MAIN_SET_EVENT_FAILED = 0xC0FF0124;
constexpr uint32_t MSG_OUT_OF_MEMORY = 0xC0FF0126;

// Network and server.
constexpr uint32_t MSG_CURL_SAID = 0x4F01012E;
constexpr uint32_t MSG_COMMAND_FETCH_FAILED = 0x8F010136;
constexpr uint32_t MSG_EXCHANGE_THREAD_ENDED = 0xCF010118;
constexpr uint32_t MSG_TOKEN_INFO_POST_RETRY = 0xCF010128;
constexpr uint32_t MSG_TOKEN_INFO_POST_GAVE_UP = 0xCF010129;
constexpr uint32_t MSG_CURL_SETUP_FAILED = 0xCF01012A;
constexpr uint32_t MSG_CURL_REQUEST_FAILED = 0xCF01012B;
constexpr uint32_t MSG_CURL_STATUS_UNREADABLE = 0xCF01012C;
constexpr uint32_t MSG_SERVER_ERROR_STATUS = 0xCF01012D;

// Smart cards and the Cryptoki library.
constexpr uint32_t MSG_CRYPTOKI_WARNING = 0x8F020125;
constexpr uint32_t MSG_CRYPTOKI_ERROR = 0xCF02010F;
constexpr uint32_t MSG_CRYPTOKI_LOAD_FAILED = 0xCF020110;
constexpr uint32_t MSG_CRYPTOKI_INIT_FAILED = 0xCF020111;
constexpr uint32_t MSG_MONITOR_THREAD_ENDED = 0xCF020119;
constexpr uint32_t MSG_FIRST_ENUMERATION_FAILED = 0xCF02011A;
constexpr uint32_t MSG_SLOT_EVENT_WAIT_FAILED = 0xCF02011B;
constexpr uint32_t MSG_MONITOR_THREAD_ENDED_2 = 0xCF02011F;
constexpr uint32_t MSG_ENUMERATION_FAILED = 0xCF020120;

// Decoding of the server's requests.
constexpr uint32_t MSG_BASE64_DECODE_FAILED = 0xCF030137;
constexpr uint32_t MSG_MISSING_COMMA_AFTER_PIN = 0xCF030138;
constexpr uint32_t MSG_MISSING_COMMA_AFTER_CARD_NUMBER = 0xCF030139;
constexpr uint32_t MSG_EMPTY_CARD_NUMBER = 0xCF03013A;
constexpr uint32_t MSG_SPURIOUS_COMMA_AFTER_CARD_NUMBER = 0xCF03013B;

// The executable's own path, needed for the "ca" folder beside it.
constexpr uint32_t MSG_CA_PATH_FAILED = 0xC0FF0143;

// Outages of the server link.
constexpr uint32_t MSG_POLL_WITHOUT_SECURITY_LINE = 0x8F010144;
constexpr uint32_t MSG_EVENT_REPEATED = 0x8F010145;
constexpr uint32_t MSG_SERVER_REACHABLE_AGAIN = 0x4F010146;
constexpr uint32_t MSG_RESPONSE_TOO_LARGE = 0xCF010147;

// Outages of the card service.
constexpr uint32_t MSG_CARD_SERVICE_DOWN = 0x8F020154;
constexpr uint32_t MSG_CARD_SERVICE_BACK = 0x4F020155;
// A second copy of the service, and what the administrator must act on.
constexpr uint32_t MSG_ANOTHER_COPY_RUNNING = 0xCF000160;
constexpr uint32_t MSG_INSTANCE_LOCK_FAILED = 0x8F000161;
constexpr uint32_t MSG_CRYPTOKI_LIBRARY_CHANGED = 0x8F020162;
constexpr uint32_t MSG_CONFIG_LINE_WITHOUT_EQUALS = 0x8F000163;
constexpr uint32_t MSG_STATUS_RECORD_WRITE_FAILED = 0x8F000164;
// A server certificate that does not chain to the CA folder (a TLS-inspecting
// proxy, most often).
constexpr uint32_t MSG_SERVER_NOT_TRUSTED = 0xCF01015A;
// A proxy script (ProxyURL "pac:<URL>") where none runs, and one that failed.
constexpr uint32_t MSG_PROXY_SCRIPT_UNSUPPORTED = 0x8F010168;
constexpr uint32_t MSG_PROXY_SCRIPT_FAILED = 0x8F010169;
