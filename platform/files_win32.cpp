/*
 * Gives the same folder and file functions on Windows, taking UTF-8 paths and converting them to
 * wide ones for the wide API calls. The listing runs FindFirstFileW/FindNextFileW twice. The first
 * pass counts names and reserves four UTF-8 bytes per wide unit. The second converts each name
 * into one block of pointers followed by texts, then sorts it by byte order. File identity
 * compares volume serial and file index read through an opened handle, and path resolution only
 * copies the path.
 */
#include "platform/files.h"
#include "platform/alloc.h"
#include "platform/os_error.h"
#include "platform/text.h"

#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <windows.h>

static int compare_names(const void *a, const void *b)
{
    return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

static bool is_dot(const wchar_t *name)
{
    return wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0;
}

unsigned list_folder(const char *folder, char ***names, size_t *count)
{
    *names = nullptr;
    *count = 0;
    wchar_t pattern[MAX_PATH * 4];
    // Stops three wide units short of the buffer, so the backslash, star and terminator appended
    // next still fit.
    size_t length = utf8_to_wide(folder, pattern, MAX_PATH * 4 - 3);
    wcscpy(pattern + length, L"\\*");
    // Two passes, sizes first, as on Linux.
    size_t n = 0, bytes = 0;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(pattern, &data);
    if (find == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        // No match at all counts as an empty listing, not as an error.
        if (code == ERROR_FILE_NOT_FOUND)
            return 0; // an empty root has not even "."
        return code;
    }
    do {
        if (!is_dot(data.cFileName)) {
            n++;
            // Reserves four bytes per wide unit plus one for the terminator; e.g. a 10-unit name
            // reserves 41 bytes.
            bytes += 4 * wcslen(data.cFileName) + 1;
        }
    } while (FindNextFileW(find, &data));
    FindClose(find);
    // The extra byte keeps the request above zero when n and bytes are both zero.
    char **block = static_cast<char **>(vav_malloc(n * sizeof(char *) + bytes + 1));
    if (block == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    char *text = reinterpret_cast<char *>(block + n);
    char *end = text + bytes;
    size_t i = 0;
    // Searches again from the start; if this second search fails to open, the result is an empty,
    // successful listing.
    find = FindFirstFileW(pattern, &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            // Once all n slots are filled, later entries are skipped while the search still runs
            // to its end.
            if (is_dot(data.cFileName) || i == n)
                continue;
            // room bounds the conversion to what is left of the texts area.
            size_t room = static_cast<size_t>(end - text);
            size_t written = wide_to_utf8(data.cFileName, text, room);
            block[i++] = text;
            // Moves past the written bytes and their terminator.
            text += written + 1;
        } while (FindNextFileW(find, &data));
        FindClose(find);
    }
    qsort(block, i, sizeof(char *), compare_names);
    *names = block;
    *count = i;
    return 0;
}

bool file_exists(const char *path)
{
    wchar_t wide[MAX_PATH * 4];
    utf8_to_wide(path, wide, MAX_PATH * 4);
    DWORD attributes = GetFileAttributesW(wide);
    // Any existing entry without the directory attribute counts as a file.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The volume and file index of path; false when it cannot be opened.
static bool file_identity(const char *path, BY_HANDLE_FILE_INFORMATION *info)
{
    wchar_t wide[MAX_PATH * 4];
    utf8_to_wide(path, wide, MAX_PATH * 4);
    // Access 0 with read, write and delete sharing opens only for metadata without blocking
    // others; FILE_FLAG_BACKUP_SEMANTICS lets folders open too.
    HANDLE file = CreateFileW(wide, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    bool ok = GetFileInformationByHandle(file, info) != 0;
    CloseHandle(file);
    return ok;
}

bool same_file(const char *a, const char *b)
{
    BY_HANDLE_FILE_INFORMATION x, y;
    // The same file when the volume serial and both halves of the file index match.
    return file_identity(a, &x) && file_identity(b, &y) &&
           x.dwVolumeSerialNumber == y.dwVolumeSerialNumber &&
           x.nFileIndexHigh == y.nFileIndexHigh && x.nFileIndexLow == y.nFileIndexLow;
}

// The folder beside the executable is the one an administrator manages.
void path_resolved(const char *path, char *out, size_t cap)
{
    // Copies path, cut to cap and terminated.
    snprintf(out, cap, "%s", path);
}

unsigned read_small_file(const char *path, size_t limit, unsigned char **data, size_t *size)
{
    *data = nullptr;
    *size = 0;
    wchar_t wide[MAX_PATH * 4];
    utf8_to_wide(path, wide, MAX_PATH * 4);
    // Other readers and deleters may share the file while it is read, but opens for writing are
    // refused.
    HANDLE file = CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return GetLastError();
    unsigned error = 0;
    unsigned char *block = nullptr;
    LARGE_INTEGER length{};
    DWORD got = 0;
    if (!GetFileSizeEx(file, &length)) {
        error = GetLastError();
    } else if (static_cast<uint64_t>(length.QuadPart) > limit) {
        error = ERROR_FILE_TOO_LARGE;
    } else if (length.QuadPart > 0) {
        DWORD bytes = static_cast<DWORD>(length.QuadPart);
        block = static_cast<unsigned char *>(vav_malloc(bytes));
        if (block == nullptr)
            error = ERROR_NOT_ENOUGH_MEMORY;
        else if (!ReadFile(file, block, bytes, &got, nullptr))
            error = GetLastError();
        else if (got != bytes)
            error = ERROR_HANDLE_EOF;
        else
            *size = bytes;
    }
    CloseHandle(file);
    // The handle is closed on every path; on error the block is freed and *data stays null.
    if (error != 0) {
        free(block);
        return error;
    }
    *data = block;
    return 0;
}
