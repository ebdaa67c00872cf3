// Run-time loading of a shared library (a DLL on Windows, a shared object on
// Linux) and lookup of its exports. A loaded library is never unloaded: it lives
// until the process ends, so nobody frees a module.
#pragma once
#include <cstddef>
#include <cstdint>

typedef struct os_module os_module;

// Last-error code for "the library loaded but would not initialise"
// (ERROR_DLL_INIT_FAILED / ELIBBAD).
extern const uint32_t MODULE_ERROR_INIT_FAILED;

// The platform's file name for a library stem: "vavpkcs11" gives
// "vavpkcs11.dll" on Windows and "libvavpkcs11.so" on Linux. Cut to cap,
// always terminated.
void module_file_name(const char *stem, char *buf, size_t cap);

// Loads a library by bare file name or by full path (UTF-8). A bare name is
// looked up only in the system's library directories: on Windows the
// executable's directory and System32, never the current directory or PATH.
// Returns null with the last OS error set; on Linux that error carries the
// loader's own text (os_error_text gives it).
os_module *module_load(const char *name_utf8);

// Limits every later load of the process that names no search of its own
// (LoadLibraryW by a card library, the imports of what it loads) to the
// executable's folder and System32: never the current folder or the PATH,
// where anyone may have put a DLL of that name. Windows: first thing in the
// process, before any library is loaded; false when the system refused (the
// classic order stays). Linux: nothing to limit (the loader never searches
// the current folder), true. Any thread, but meant for the main one at start.
bool module_limit_search(void);

// What module_load looked for, for a failure's report: the name, and for a bare
// name the folders searched ("vavpkcs11.dll; searched: C:\Program Files\Veskan
// VAV, C:\Windows\system32"). Cut to cap, always terminated.
void module_search_text(const char *name_utf8, char *buf, size_t cap);

// Address of an exported function, or null with the last OS error set (and on
// Linux the loader's text).
void *module_symbol(os_module *module, const char *name);

// The full path of the file a loaded module came from, into buf (always
// terminated). Returns its length, or 0 when the system does not tell.
size_t module_path(os_module *module, char *buf, size_t cap);

// What a library file asks of the thread stacks when it is loaded. Linux's
// loader makes every stack executable for a library whose program headers ask
// for it (PT_GNU_STACK with PF_X, or no PT_GNU_STACK at all), and that fails in
// a process that may not map writable memory executable.
enum module_stack {
    MODULE_STACK_NOT_APPLICABLE, // the system's loader has no such request (Windows)
    MODULE_STACK_UNREADABLE,     // not a readable 64-bit ELF file of this byte order
    MODULE_STACK_NOT_EXECUTABLE,
    MODULE_STACK_EXECUTABLE,
};

// Reads the program headers of the library file at path (UTF-8); any thread.
module_stack module_file_stack(const char *path_utf8);
