// The executable's own path, and names of files beside it.
#pragma once
#include <cstddef>
#include <cstdint>

// Full path of the running executable into buf (always terminated). Returns its
// length, or 0 with the last OS error set.
size_t exe_path(char *buf, size_t cap);
size_t exe_path_w(wchar_t *buf, size_t cap);

// Test hook, process-wide: a non-zero code makes every later look-up fail with
// that code as the last OS error, until it is set back to 0. Windows offers no
// real way to make the look-up fail.
void exe_path_fail_with(uint32_t code);
// For the OS parts of this module: true, with the last OS error set, while the
// hook is set.
bool exe_path_forced_failure(void);

// Replaces everything after the last path separator of path with name; with no
// separator the result is name alone. Cuts to cap, always terminated.
void path_replace_file_name(char *path, size_t cap, const char *name);
void path_replace_file_name_w(wchar_t *path, size_t cap, const wchar_t *name);
