// A stamp of a directory's contents: the names, sizes and modification times
// of its entries. Two stamps differ when a file was added, removed, renamed or
// rewritten; reading the stamp reads no file. Any thread may call.
#pragma once
#include <cstdint>

// The stamp of the directory at path (UTF-8); 0 when it cannot be listed.
uint64_t dir_stamp(const char *path_utf8);
