#include "token/cryptoki_errors.h"
#include "events/message_ids.h"
#include "events/report.h"
#include "platform/module.h"
#include "platform/os_error.h"
#include "token/cryptoki_return_values.h"

#include <cstdio>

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

static bool report_with(uint32_t message_id, const char *function_name, CK_RV rv)
{
    if (rv == CKR_OK)
        return true;
    report_strings(message_id, {function_name, cryptoki_error_name(static_cast<uint32_t>(rv))});
    return false;
}

bool report_cryptoki_error(const char *function_name, CK_RV rv)
{
    return report_with(MSG_CRYPTOKI_ERROR, function_name, rv);
}

bool report_cryptoki_warning(const char *function_name, CK_RV rv)
{
    return report_with(MSG_CRYPTOKI_WARNING, function_name, rv);
}

// The system's text alone may not say which file was meant ("Module not
// found."): the report adds the name and where it was looked for.
void report_cryptoki_load_failure(const char *library_name)
{
    uint32_t code = os_last_error();
    char system_text[1024];
    os_error_utf8(code, system_text, sizeof system_text);
    char searched[2048];
    module_search_text(library_name, searched, sizeof searched);
    char text[3200];
    snprintf(text, sizeof text, "%s (%s)", system_text, searched);
    char code_text[16];
    snprintf(code_text, sizeof code_text, "%08X", static_cast<unsigned>(code));
    report_strings(MSG_CRYPTOKI_LOAD_FAILED, {code_text, text});
    // The caller still learns the loader's error, not that of the report.
    os_set_last_error(code);
}
