#include "token/cryptoki_errors.h"
#include "events/message_ids.h"
#include "events/report.h"

#include <cstdio>

// The one list of known return values; both name tables are generated from it,
// so the wide and narrow names cannot drift apart. Ascending by value.
#define CRYPTOKI_RETURN_VALUES(X)                                                                  \
    X(CKR_OK)                                                                                      \
    X(CKR_HOST_MEMORY)                                                                             \
    X(CKR_SLOT_ID_INVALID)                                                                         \
    X(CKR_GENERAL_ERROR)                                                                           \
    X(CKR_FUNCTION_FAILED)                                                                         \
    X(CKR_ARGUMENTS_BAD)                                                                           \
    X(CKR_NO_EVENT)                                                                                \
    X(CKR_NEED_TO_CREATE_THREADS)                                                                  \
    X(CKR_CANT_LOCK)                                                                               \
    X(CKR_ATTRIBUTE_READ_ONLY)                                                                     \
    X(CKR_ATTRIBUTE_SENSITIVE)                                                                     \
    X(CKR_ATTRIBUTE_TYPE_INVALID)                                                                  \
    X(CKR_ATTRIBUTE_VALUE_INVALID)                                                                 \
    X(CKR_DATA_INVALID)                                                                            \
    X(CKR_DATA_LEN_RANGE)                                                                          \
    X(CKR_DEVICE_ERROR)                                                                            \
    X(CKR_DEVICE_MEMORY)                                                                           \
    X(CKR_DEVICE_REMOVED)                                                                          \
    X(CKR_ENCRYPTED_DATA_INVALID)                                                                  \
    X(CKR_ENCRYPTED_DATA_LEN_RANGE)                                                                \
    X(CKR_FUNCTION_CANCELED)                                                                       \
    X(CKR_FUNCTION_NOT_PARALLEL)                                                                   \
    X(CKR_FUNCTION_NOT_SUPPORTED)                                                                  \
    X(CKR_KEY_HANDLE_INVALID)                                                                      \
    X(CKR_KEY_SIZE_RANGE)                                                                          \
    X(CKR_KEY_TYPE_INCONSISTENT)                                                                   \
    X(CKR_KEY_NOT_NEEDED)                                                                          \
    X(CKR_KEY_CHANGED)                                                                             \
    X(CKR_KEY_NEEDED)                                                                              \
    X(CKR_KEY_INDIGESTIBLE)                                                                        \
    X(CKR_KEY_FUNCTION_NOT_PERMITTED)                                                              \
    X(CKR_KEY_NOT_WRAPPABLE)                                                                       \
    X(CKR_KEY_UNEXTRACTABLE)                                                                       \
    X(CKR_MECHANISM_INVALID)                                                                       \
    X(CKR_MECHANISM_PARAM_INVALID)                                                                 \
    X(CKR_OBJECT_HANDLE_INVALID)                                                                   \
    X(CKR_OPERATION_ACTIVE)                                                                        \
    X(CKR_OPERATION_NOT_INITIALIZED)                                                               \
    X(CKR_PIN_INCORRECT)                                                                           \
    X(CKR_PIN_INVALID)                                                                             \
    X(CKR_PIN_LEN_RANGE)                                                                           \
    X(CKR_PIN_EXPIRED)                                                                             \
    X(CKR_PIN_LOCKED)                                                                              \
    X(CKR_SESSION_CLOSED)                                                                          \
    X(CKR_SESSION_COUNT)                                                                           \
    X(CKR_SESSION_HANDLE_INVALID)                                                                  \
    X(CKR_SESSION_PARALLEL_NOT_SUPPORTED)                                                          \
    X(CKR_SESSION_READ_ONLY)                                                                       \
    X(CKR_SESSION_EXISTS)                                                                          \
    X(CKR_SESSION_READ_ONLY_EXISTS)                                                                \
    X(CKR_SESSION_READ_WRITE_SO_EXISTS)                                                            \
    X(CKR_SIGNATURE_INVALID)                                                                       \
    X(CKR_SIGNATURE_LEN_RANGE)                                                                     \
    X(CKR_TEMPLATE_INCOMPLETE)                                                                     \
    X(CKR_TEMPLATE_INCONSISTENT)                                                                   \
    X(CKR_TOKEN_NOT_PRESENT)                                                                       \
    X(CKR_TOKEN_NOT_RECOGNIZED)                                                                    \
    X(CKR_TOKEN_WRITE_PROTECTED)                                                                   \
    X(CKR_UNWRAPPING_KEY_HANDLE_INVALID)                                                           \
    X(CKR_UNWRAPPING_KEY_SIZE_RANGE)                                                               \
    X(CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT)                                                        \
    X(CKR_USER_ALREADY_LOGGED_IN)                                                                  \
    X(CKR_USER_NOT_LOGGED_IN)                                                                      \
    X(CKR_USER_PIN_NOT_INITIALIZED)                                                                \
    X(CKR_USER_TYPE_INVALID)                                                                       \
    X(CKR_USER_ANOTHER_ALREADY_LOGGED_IN)                                                          \
    X(CKR_USER_TOO_MANY_TYPES)                                                                     \
    X(CKR_WRAPPED_KEY_INVALID)                                                                     \
    X(CKR_WRAPPED_KEY_LEN_RANGE)                                                                   \
    X(CKR_WRAPPING_KEY_HANDLE_INVALID)                                                             \
    X(CKR_WRAPPING_KEY_SIZE_RANGE)                                                                 \
    X(CKR_WRAPPING_KEY_TYPE_INCONSISTENT)                                                          \
    X(CKR_RANDOM_SEED_NOT_SUPPORTED)                                                               \
    X(CKR_RANDOM_NO_RNG)                                                                           \
    X(CKR_DOMAIN_PARAMS_INVALID)                                                                   \
    X(CKR_BUFFER_TOO_SMALL)                                                                        \
    X(CKR_SAVED_STATE_INVALID)                                                                     \
    X(CKR_INFORMATION_SENSITIVE)                                                                   \
    X(CKR_STATE_UNSAVEABLE)                                                                        \
    X(CKR_CRYPTOKI_NOT_INITIALIZED)                                                                \
    X(CKR_CRYPTOKI_ALREADY_INITIALIZED)                                                            \
    X(CKR_MUTEX_BAD)                                                                               \
    X(CKR_MUTEX_NOT_LOCKED)

#define WIDEN_(text) L##text
#define WIDEN(text) WIDEN_(text)

struct error_name {
    uint32_t value;
    const char *narrow;
    const wchar_t *wide;
};

#define NAME_ENTRY(name) {static_cast<uint32_t>(name), #name, WIDEN(#name)},
static const error_name names[] = {CRYPTOKI_RETURN_VALUES(NAME_ENTRY)};
#undef NAME_ENTRY

static_assert(sizeof names / sizeof names[0] == 83, "the table holds the 83 known values");

// Binary search over the ascending table; null for an unknown value.
static const error_name *find_name(uint32_t rv)
{
    size_t low = 0;
    size_t high = sizeof names / sizeof names[0];
    while (low < high) {
        size_t middle = low + (high - low) / 2;
        if (names[middle].value == rv)
            return &names[middle];
        if (names[middle].value < rv)
            low = middle + 1;
        else
            high = middle;
    }
    return nullptr;
}

// One buffer per thread and width: both worker threads name codes at once, and
// a text must survive until its caller has passed it on.
static thread_local char unknown_narrow[128];
static thread_local wchar_t unknown_wide[128];

static void format_unknown(uint32_t rv, char *buf, size_t cap)
{
    snprintf(buf, cap, "Unknown Cryptoki error: 0x%08lX", static_cast<unsigned long>(rv));
}

const char *cryptoki_error_name(uint32_t rv)
{
    const error_name *entry = find_name(rv);
    if (entry != nullptr)
        return entry->narrow;
    format_unknown(rv, unknown_narrow, sizeof unknown_narrow);
    return unknown_narrow;
}

const wchar_t *cryptoki_error_name_w(uint32_t rv)
{
    const error_name *entry = find_name(rv);
    if (entry != nullptr)
        return entry->wide;
    char text[128];
    format_unknown(rv, text, sizeof text);
    // The text is ASCII: widen it character by character.
    size_t i = 0;
    for (; text[i] != '\0' && i + 1 < sizeof unknown_wide / sizeof unknown_wide[0]; i++)
        unknown_wide[i] = static_cast<wchar_t>(text[i]);
    unknown_wide[i] = L'\0';
    return unknown_wide;
}

static bool report_with(uint32_t message_id, const wchar_t *function_name, CK_RV rv)
{
    if (rv == CKR_OK)
        return true;
    report_generic(message_id, function_name, cryptoki_error_name_w(static_cast<uint32_t>(rv)),
                   static_cast<const wchar_t *>(nullptr));
    return false;
}

bool report_cryptoki_error(const wchar_t *function_name, CK_RV rv)
{
    return report_with(MSG_CRYPTOKI_ERROR, function_name, rv);
}

bool report_cryptoki_warning(const wchar_t *function_name, CK_RV rv)
{
    return report_with(MSG_CRYPTOKI_WARNING, function_name, rv);
}
