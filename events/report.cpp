// Reporting operations: every event goes to the event source when one is open,
// otherwise to standard error or a message box. The operations keep their
// buffers per call so that any thread may report without a lock.
#include "events/report.h"
#include "events/message_ids.h"
#include "events/render.h"
#include "platform/alloc.h"
#include "platform/console.h"
#include "platform/eventlog.h"
#include "platform/message_module.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/os_error.h"
#include "platform/sync.h"
#include "platform/text.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>

const wchar_t EVENT_SOURCE_NAME[] = L"Halvirn Veskan VAV";

// Not yet opened until service_main registers it: a write with this value fails
// and leaves diagnostic lines, it does not take the fall-backs for "none".
static std::atomic<eventlog_handle> event_source{EVENTLOG_NOT_OPENED};
// Reports under way with the open source: the source is closed only once none
// is left, as worker threads may still report while the service stops.
static std::atomic<int> source_users{0};

// The event source for one report, counted as in use until the report ends.
struct source_use {
    eventlog_handle handle;
    source_use()
    {
        source_users.fetch_add(1);
        handle = event_source.load();
    }
    ~source_use()
    {
        source_users.fetch_sub(1);
    }
    source_use(const source_use &) = delete;
    source_use &operator=(const source_use &) = delete;
};
static std::atomic<bool> service_mode{false};

constexpr size_t SYSTEM_TEXT_CAP = 4096;
constexpr size_t CODE_TEXT_CAP = 4096;
constexpr size_t MESSAGE_TEXT_CAP = 16384;

// Shared by the path of messages.dll and every formatted text; "/install" is
// single-threaded and consumes each text before the next call.
static wchar_t message_text[MESSAGE_TEXT_CAP];
static message_module messages_module = MESSAGE_MODULE_NOT_LOADED;

uint16_t event_type_of(uint32_t message_id)
{
    switch (message_id >> 30) {
    case 1:
        return 4; // EVENTLOG_INFORMATION_TYPE
    case 2:
        return 2; // EVENTLOG_WARNING_TYPE
    case 3:
        return 1; // EVENTLOG_ERROR_TYPE
    default:
        return 0; // EVENTLOG_SUCCESS
    }
}

uint16_t event_category_of(uint32_t message_id)
{
    // Category 5 ("Veskan") exists in the catalog but no facility is filed there.
    switch ((message_id >> 16) & 0xFFF) {
    case 0xF00:
        return 2;
    case 0xF01:
        return 3;
    case 0xF02:
        return 4;
    default:
        return 1;
    }
}

static bool write_event(eventlog_handle source, uint32_t message_id, const wchar_t *const *strings,
                        uint16_t count)
{
    return eventlog_write(source, event_type_of(message_id), event_category_of(message_id),
                          message_id, strings, count);
}

static void format_code(wchar_t (&out)[9], uint32_t code)
{
    swprintf(out, 9, L"%08lX", static_cast<unsigned long>(code));
}

// The system's text for code; a failed lookup leaves two diagnostic lines and a
// stand-in text. message_id is null for the console operations, whose line
// names no message.
static void system_text(uint32_t code, const uint32_t *message_id, wchar_t *text, size_t cap)
{
    if (os_error_text(code, text, cap))
        return;
    console_printf("FormatMessage failed with error code %08lX\n",
                   static_cast<unsigned long>(os_last_error()));
    if (message_id != nullptr)
        console_printf("Original error code was %08lX for message %08lX\n",
                       static_cast<unsigned long>(code), static_cast<unsigned long>(*message_id));
    else
        console_printf("Original error code was %08lX\n", static_cast<unsigned long>(code));
    swprintf(text, cap, L"Unknown error code %08lX", static_cast<unsigned long>(code));
}

void report_set_service_mode(bool on)
{
    service_mode.store(on);
}

// The console form of an event, for want of an event source.
static void console_event(uint32_t message_id, const wchar_t *const *strings, size_t count)
{
    console_printf("Message %lX\n", static_cast<unsigned long>(message_id));
    for (size_t i = 0; i < count; i++)
        console_wide_line("Param: ", strings[i]);
}

void register_event_source(void)
{
    eventlog_handle source = eventlog_open(EVENT_SOURCE_NAME, render_catalog_text);
    event_source.store(source);
    if (source == EVENTLOG_NONE)
        report_win32_error(MSG_EVENT_SOURCE_FAILED);
}

void deregister_event_source(void)
{
    // Later reports take the path without a source; the ones that already
    // hold it finish first.
    eventlog_handle source = event_source.exchange(EVENTLOG_NONE);
    while (source_users.load() > 0)
        sleep_ms(1);
    if (source != EVENTLOG_NONE)
        eventlog_close(source);
}

uint32_t report_win32_error(uint32_t message_id)
{
    uint32_t code = os_last_error();
    wchar_t text[SYSTEM_TEXT_CAP];
    system_text(code, &message_id, text, SYSTEM_TEXT_CAP);

    wchar_t hex[9];
    format_code(hex, code);
    const wchar_t *strings[2] = {hex, text};
    source_use use;
    eventlog_handle source = use.handle;
    if (source == EVENTLOG_NONE) {
        if (service_mode.load())
            console_event(message_id, strings, 2);
        else
            message_box(text, L"Error");
        return code;
    }
    if (!write_event(source, message_id, strings, 2)) {
        console_printf("ReportEvent failed with error code %08lX\n",
                       static_cast<unsigned long>(os_last_error()));
        console_printf("Original error code was %08lX for message %08lX\n",
                       static_cast<unsigned long>(code), static_cast<unsigned long>(message_id));
    }
    return code;
}

// A fatal end after a call that left no error code must still read as a failure.
[[noreturn]] static void fatal_exit(uint32_t code)
{
    process_exit(code != 0 ? code : 1);
}

void report_win32_error_and_exit(uint32_t message_id)
{
    fatal_exit(report_win32_error(message_id));
}

uint32_t report_code_failure(uint32_t message_id, uint32_t code, const char *text_utf8,
                             const char *extra_utf8)
{
    // The libraries' texts are short; a longer extra text is cut at a character
    // boundary to fit its buffer.
    wchar_t text[CODE_TEXT_CAP];
    utf8_to_wide(text_utf8, text, CODE_TEXT_CAP);
    wchar_t extra[CODE_TEXT_CAP];
    if (extra_utf8 != nullptr)
        utf8_to_wide(extra_utf8, extra, CODE_TEXT_CAP);
    else
        wcscpy(extra, L"-");

    wchar_t hex[9];
    format_code(hex, code);
    const wchar_t *strings[3] = {hex, text, extra};
    source_use use;
    eventlog_handle source = use.handle;
    if (source == EVENTLOG_NONE) {
        if (service_mode.load()) {
            console_event(message_id, strings, 3);
        } else {
            message_box(text, L"Error");
            if (extra_utf8 != nullptr)
                message_box(extra, L"Extra error information");
        }
        return code;
    }
    if (!write_event(source, message_id, strings, 3)) {
        // The line names the operation as it always has; log readers match it.
        console_printf("ReportEvent failed with error code %08lX in report_curl_error()\n",
                       static_cast<unsigned long>(os_last_error()));
        console_printf("Original error code was %08lX for message %08lX\n",
                       static_cast<unsigned long>(code), static_cast<unsigned long>(message_id));
    }
    return code;
}

void report_generic(uint32_t message_id, const char *text_utf8)
{
    source_use use;
    eventlog_handle source = use.handle;
    if (source == EVENTLOG_NONE) {
        console_printf("Message %lX: %s\n", static_cast<unsigned long>(message_id), text_utf8);
        return;
    }
    // One wide character per byte always suffices.
    size_t cap = strlen(text_utf8) + 1;
    wchar_t *wide = static_cast<wchar_t *>(vav_malloc(cap * sizeof(wchar_t)));
    if (wide == nullptr)
        return;
    utf8_to_wide(text_utf8, wide, cap);
    const wchar_t *strings[1] = {wide};
    if (!write_event(source, message_id, strings, 1)) {
        console_printf(
            "ReportEvent failed with error code %08lX in report_generic() with one string\n",
            static_cast<unsigned long>(os_last_error()));
        console_printf("Message %lX with string: %s\n", static_cast<unsigned long>(message_id),
                       text_utf8);
    }
    free(wide);
}

// Wide copies of UTF-8 texts for the event log, in one block: pool (pool_cap
// characters) when they fit, so that reporting needs no allocation in the
// common case, else the heap. Returns the block (pool or a heap block for the
// caller to free), null when memory ran out.
static wchar_t *wide_copies(const char *const *texts, size_t count, wchar_t **out, wchar_t *pool,
                            size_t pool_cap)
{
    // One wide character per byte always suffices.
    size_t total = 0;
    for (size_t i = 0; i < count; i++)
        total += strlen(texts[i]) + 1;
    wchar_t *block = pool;
    if (total > pool_cap) {
        block = static_cast<wchar_t *>(vav_malloc(total * sizeof(wchar_t)));
        if (block == nullptr)
            return nullptr;
    }
    wchar_t *write = block;
    for (size_t i = 0; i < count; i++) {
        size_t cap = strlen(texts[i]) + 1;
        utf8_to_wide(texts[i], write, cap);
        out[i] = write;
        write += cap;
    }
    return block;
}

void report_strings(uint32_t message_id, std::initializer_list<const char *> strings_utf8)
{
    // Callers pass at most a few strings; the array is on the heap only beyond
    // that, and an event whose strings cannot be held is dropped like the
    // one-string form's.
    constexpr size_t LOCAL_STRINGS = 8;
    wchar_t *local[LOCAL_STRINGS];
    wchar_t **heap_strings = nullptr;
    size_t count = strings_utf8.size() < 0xFFFF ? strings_utf8.size() : 0xFFFF;
    if (count > LOCAL_STRINGS) {
        heap_strings = static_cast<wchar_t **>(vav_malloc(count * sizeof *heap_strings));
        if (heap_strings == nullptr)
            return;
    }
    wchar_t **strings = heap_strings != nullptr ? heap_strings : local;
    wchar_t pool[1024];
    wchar_t *block = wide_copies(strings_utf8.begin(), count, strings, pool, 1024);
    if (block == nullptr) {
        free(heap_strings);
        return;
    }

    source_use use;
    eventlog_handle source = use.handle;
    if (source == EVENTLOG_NONE) {
        console_event(message_id, strings, count);
    } else if (!write_event(source, message_id, strings, static_cast<uint16_t>(count))) {
        console_printf(
            "ReportEvent failed with error code %08lX in report_generic() with %ld strings\n",
            static_cast<unsigned long>(os_last_error()), static_cast<long>(count));
        for (size_t i = 0; i < count; i++)
            console_wide_line("String: ", strings[i]);
    }
    if (block != pool)
        free(block);
    free(heap_strings);
}

void fatal_win32_error(const wchar_t *call_name)
{
    uint32_t code = os_last_error();
    wchar_t text[SYSTEM_TEXT_CAP];
    system_text(code, nullptr, text, SYSTEM_TEXT_CAP);
    console_error_line(call_name, text);
    fatal_exit(code);
}

bool install_event_source(const wchar_t **failed_call)
{
    // Categories 1 to CATEGORY_VESKAN of events/messages.mc.
    return eventlog_register_source(EVENT_SOURCE_NAME, L"messages.dll", CATEGORY_VESKAN,
                                    failed_call);
}

bool remove_event_source(const wchar_t **failed_call)
{
    return eventlog_unregister_source(EVENT_SOURCE_NAME, failed_call);
}

const wchar_t *load_message_text(uint32_t message_id,
                                 std::initializer_list<const char *> strings_utf8)
{
    if (messages_module == MESSAGE_MODULE_NOT_LOADED) {
        if (exe_path_w(message_text, MESSAGE_TEXT_CAP - 5) == 0)
            report_win32_error_and_exit(MSG_MODULE_PATH_FAILED);
        message_text[MESSAGE_TEXT_CAP - 5] = L'\0';
        path_replace_file_name_w(message_text, MESSAGE_TEXT_CAP, L"messages.dll");
        message_module module = message_module_load(message_text, render_catalog_text);
        if (module == 0)
            report_win32_error_and_exit(MSG_MESSAGES_DLL_LOAD_FAILED);
        messages_module = module;
    }
    wchar_t *strings[8];
    size_t count = strings_utf8.size() < 8 ? strings_utf8.size() : 8;
    wchar_t pool[1024];
    wchar_t *block = wide_copies(strings_utf8.begin(), count, strings, pool, 1024);
    if (block == nullptr)
        report_win32_error_and_exit(MSG_MESSAGES_DLL_FORMAT_FAILED);
    size_t length =
        message_module_format(messages_module, message_id, strings, static_cast<uint16_t>(count),
                              message_text, MESSAGE_TEXT_CAP - 4);
    if (block != pool)
        free(block);
    if (length == 0)
        report_win32_error_and_exit(MSG_MESSAGES_DLL_FORMAT_FAILED);
    return message_text;
}
