#include "platform/dir_stamp.h"

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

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

static uint64_t entry_hash(const char *name, const struct stat *info)
{
    uint64_t hash = 14695981039346656037ull;
    hash = fnv1a(hash, name, strlen(name));
    int64_t fields[4] = {
        static_cast<int64_t>(info->st_size), static_cast<int64_t>(info->st_mtim.tv_sec),
        static_cast<int64_t>(info->st_mtim.tv_nsec), static_cast<int64_t>(info->st_ino)};
    return fnv1a(hash, fields, sizeof fields);
}

uint64_t dir_stamp(const char *path_utf8)
{
    DIR *dir = opendir(path_utf8);
    if (dir == nullptr)
        return 0;
    // A sum, so that the order in which the entries are listed does not matter.
    uint64_t stamp = 1;
    struct dirent *entry = nullptr;
    // readdir is thread-safe on a stream of its own; readdir_r is deprecated.
    // cppcheck-suppress readdirCalled
    while ((entry = readdir(dir)) != nullptr) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        struct stat info;
        // Follows links: a hashed name pointing at a rewritten file changes too.
        if (fstatat(dirfd(dir), entry->d_name, &info, 0) != 0)
            memset(&info, 0, sizeof info);
        stamp += entry_hash(entry->d_name, &info);
    }
    closedir(dir);
    return stamp;
}
