#include "platform/uuid.h"

#include <cstring>
#include <uuid/uuid.h>

uint32_t uuid_create_text(char *text, size_t cap, const wchar_t **failed_call)
{
    *failed_call = nullptr;
    uuid_t uuid;
    // Falls back to a random node when no MAC address is readable; still unique.
    uuid_generate_time(uuid);
    char formatted[37];
    uuid_unparse_lower(uuid, formatted);
    if (cap > 0) {
        size_t n = strnlen(formatted, cap - 1);
        memcpy(text, formatted, n);
        text[n] = '\0';
    }
    return 0;
}
