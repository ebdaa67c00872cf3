/*
 * Lists, checks, compares, resolves and reads files on POSIX through dirent, stat, realpath and
 * stdio. The folder listing walks the directory twice. The first pass counts names and their
 * bytes. After a rewind, the second pass copies them into one block that holds the pointer array
 * followed by the texts, sorted by byte order, so a single free releases it all. Errors come back
 * as errno values, and the listing also stores them as the last error.
 */
#include "platform/files.h"
#include "platform/alloc.h"
#include "platform/os_error.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

// qsort passes pointers to the array's elements, so each one is a char* to dereference first;
// strcmp orders by byte value, not by locale.
static int compare_names(const void *a, const void *b)
{
    return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

unsigned list_folder(const char *folder, char ***names, size_t *count)
{
    *names = nullptr;
    *count = 0;
    DIR *dir = opendir(folder);
    if (dir == nullptr) {
        unsigned code = static_cast<unsigned>(errno);
        os_set_last_error(code);
        return code;
    }
    // First pass: sizes; second: the block of pointers followed by the texts.
    size_t n = 0, bytes = 0;
    // readdir is thread-safe on a stream of its own; readdir_r is deprecated.
    // cppcheck-suppress readdirCalled
    for (dirent *entry; (entry = readdir(dir)) != nullptr;) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        n++;
        bytes += strlen(entry->d_name) + 1;
    }
    // The pointer array comes first, then the texts; the extra byte keeps the request above zero
    // for an empty folder, e.g. n 0 and bytes 0 ask for 1 byte.
    char **block = static_cast<char **>(vav_malloc(n * sizeof(char *) + bytes + 1));
    if (block == nullptr) {
        closedir(dir);
        os_set_last_error(ENOMEM);
        return ENOMEM;
    }
    rewinddir(dir);
    // The texts start right after the n pointer slots.
    char *text = reinterpret_cast<char *>(block + n);
    size_t i = 0;
    // cppcheck-suppress readdirCalled
    for (dirent *entry; i < n && (entry = readdir(dir)) != nullptr;) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        size_t length = strlen(entry->d_name);
        // Measured against the end of the texts area counted in the first pass, so a longer or
        // extra name cannot run past the block.
        if (text + length + 1 > reinterpret_cast<char *>(block + n) + bytes)
            break; // the folder grew between the passes
        memcpy(text, entry->d_name, length + 1);
        block[i++] = text;
        text += length + 1;
    }
    closedir(dir);
    // Only the i names actually copied are sorted and reported; i is below n when the folder
    // shrank between the passes.
    qsort(block, i, sizeof(char *), compare_names);
    *names = block;
    *count = i;
    return 0;
}

bool file_exists(const char *path)
{
    struct stat info;
    return stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

bool same_file(const char *a, const char *b)
{
    struct stat x, y;
    // Two paths are the same file when device and inode both match; failing to stat either one
    // gives false.
    return stat(a, &x) == 0 && stat(b, &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

void path_resolved(const char *path, char *out, size_t cap)
{
    char *full = realpath(path, nullptr);
    snprintf(out, cap, "%s", full != nullptr ? full : path);
    free(full);
}

unsigned read_small_file(const char *path, size_t limit, unsigned char **data, size_t *size)
{
    *data = nullptr;
    *size = 0;
    // The "e" mode flag asks glibc for close-on-exec.
    FILE *file = fopen(path, "rbe");
    if (file == nullptr)
        return static_cast<unsigned>(errno);
    unsigned error = 0;
    unsigned char *block = nullptr;
    struct stat info;
    if (fstat(fileno(file), &info) != 0) {
        error = static_cast<unsigned>(errno);
    } else if (!S_ISREG(info.st_mode)) {
        // A folder, device or any other non-regular file is refused with EISDIR.
        error = EISDIR;
    } else if (static_cast<uint64_t>(info.st_size) > limit) {
        error = EFBIG;
    } else if (info.st_size > 0) {
        size_t length = static_cast<size_t>(info.st_size);
        block = static_cast<unsigned char *>(vav_malloc(length));
        if (block == nullptr)
            error = ENOMEM;
        else if (fread(block, 1, length, file) != length)
            error = EIO;
        else
            *size = length;
    }
    fclose(file);
    // fclose runs on every path first; on error the partly filled block is freed and *data stays
    // null.
    if (error != 0) {
        free(block);
        return error;
    }
    *data = block;
    return 0;
}
