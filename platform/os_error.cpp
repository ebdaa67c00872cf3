/*
 * Converts the system's text for an error code to UTF-8, leaving buf empty when there is none.
 */
#include "platform/os_error.h"
#include "platform/text.h"

bool os_error_utf8(uint32_t code, char *buf, size_t cap)
{
    wchar_t wide[512] = L"";
    bool found = os_error_text(code, wide, sizeof wide / sizeof wide[0]);
    if (!found)
        wide[0] = L'\0';
    if (cap > 0)
        wide_to_utf8(wide, buf, cap);
    return found;
}
