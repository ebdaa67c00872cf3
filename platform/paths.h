// The executable's own path, and names of files beside it.
#pragma once
#include <cstddef>

// Full path of the running executable into buf (always terminated). Returns its
// length, or 0 with the last OS error set.
size_t exe_path(char *buf, size_t cap);
size_t exe_path_w(wchar_t *buf, size_t cap);

// Replaces everything after the last path separator of path with name; with no
// separator the result is name alone. Cuts to cap, always terminated.
void path_replace_file_name(char *path, size_t cap, const char *name);
void path_replace_file_name_w(wchar_t *path, size_t cap, const wchar_t *name);
