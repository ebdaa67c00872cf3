// Reading folders and files, for the diagnostics. Any thread may call.
#pragma once
#include <cstddef>

// The names in folder (without "." and ".."), sorted, as one malloc'ed block:
// *names points at count texts inside it; the caller frees *names with free().
// Returns 0, or the OS error code (also the last error).
unsigned list_folder(const char *folder, char ***names, size_t *count);

// Whether path names an existing regular file (links followed).
bool file_exists(const char *path);

// The path with every link followed (Linux: realpath); the path as given when
// that fails, or on Windows. Always terminated.
void path_resolved(const char *path, char *out, size_t cap);

// Whether two paths name the same file (links followed).
bool same_file(const char *a, const char *b);

// The whole of a regular file of at most limit bytes, as one malloc'ed block
// that the caller frees with free() (*data stays null for an empty file).
// Returns 0, or the OS error code (a larger file: the code for "too big").
unsigned read_small_file(const char *path, size_t limit, unsigned char **data, size_t *size);
