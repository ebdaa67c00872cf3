/*
 * On POSIX, per-thread errno-style codes and, alongside them, a loader text kept for the one code
 * it was set with.
 */
#include "platform/os_error.h"
#include "platform/text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

const uint32_t OS_ERROR_NOT_FOUND = ENOENT;
const uint32_t OS_ERROR_MORE_DATA = EOVERFLOW;
const uint32_t OS_ERROR_INVALID_DATA = EINVAL;
const uint32_t OS_ERROR_ACCESS_DENIED = EACCES;

static thread_local uint32_t last_error;
// A value of 0 means no text of its own. Each plain os_set_last_error clears it, so a later
// strerror lookup cannot return a stale loader text.
static thread_local uint32_t own_text_code;
static thread_local char own_text[512];

uint32_t os_last_error(void)
{
    return last_error;
}

void os_set_last_error(uint32_t code)
{
    last_error = code;
    own_text_code = 0;
}

void os_set_last_error_text(uint32_t code, const char *text_utf8)
{
    last_error = code;
    own_text_code = code;
    snprintf(own_text, sizeof own_text, "%s", text_utf8 != nullptr ? text_utf8 : "");
}

bool os_error_text(uint32_t code, wchar_t *buf, size_t cap)
{
    if (cap == 0)
        return false;
    // Code 0 never matches, because own_text_code uses 0 to mean no text is stored.
    if (code != 0 && code == own_text_code) {
        utf8_to_wide(own_text, buf, cap);
        return true;
    }
    char text[256];
    // GNU strerror_r may return a static text instead of filling ours.
    const char *message = strerror_r(static_cast<int>(code), text, sizeof text);
    utf8_to_wide(message, buf, cap);
    // strerror_r always yields some text, even for unknown codes, so this path never reports
    // false.
    return true;
}
