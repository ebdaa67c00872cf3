#include "platform/dir_stamp.h"
#include "platform/text.h"

#include <cstring>
#include <windows.h>

// FNV-1a over a run of bytes, continuing from hash.
static uint64_t fnv1a(uint64_t hash, const void *bytes, size_t count)
{
    const unsigned char *p = static_cast<const unsigned char *>(bytes);
    for (size_t i = 0; i < count; ++i) {
        hash ^= p[i];
        hash *= 1099511628211ull;
    }
    return hash;
}

uint64_t dir_stamp(const char *path_utf8)
{
    wchar_t pattern[MAX_PATH + 4];
    size_t length = utf8_to_wide(path_utf8, pattern, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return 0;
    wcscpy(pattern + length, L"\\*");
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern, &found);
    if (search == INVALID_HANDLE_VALUE)
        return 0;
    // A sum, so that the order in which the entries are listed does not matter.
    uint64_t stamp = 1;
    do {
        if (wcscmp(found.cFileName, L".") == 0 || wcscmp(found.cFileName, L"..") == 0)
            continue;
        uint64_t hash = 14695981039346656037ull;
        hash = fnv1a(hash, found.cFileName, wcslen(found.cFileName) * sizeof(wchar_t));
        DWORD fields[4] = {found.nFileSizeHigh, found.nFileSizeLow,
                           found.ftLastWriteTime.dwHighDateTime,
                           found.ftLastWriteTime.dwLowDateTime};
        stamp += fnv1a(hash, fields, sizeof fields);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return stamp;
}
