// Ending the process, and running another program. Any thread may call either.
// process_run has a POSIX form only: nothing on Windows runs another program
// (the service manager and the installer are reached through their APIs).
#pragma once
#include <cstddef>
#include <cstdint>

// Ends the process at once with code as its exit code (Linux: its low eight
// bits, and 1 when those are zero for a non-zero code).
[[noreturn]] void process_exit(uint32_t code);

// The most arguments process_run passes after the program's name.
constexpr size_t PROCESS_MAX_ARGUMENTS = 15;

// Runs program with arguments (a null-terminated vector that follows the
// program's name) and waits for it. Never through a shell: each argument
// reaches the program as it is. A name without a '/' is looked up in PATH. The
// program gets this process's environment and standard input.
// output null: it writes to this process's standard output and error.
// output given: its standard output is read into output (at most
// output_cap - 1 bytes kept, NUL-terminated; the rest is read and dropped, so
// the program never blocks on a full pipe) and its standard error is dropped.
// *exit_code is its exit status, or 128 + the signal that ended it; a non-zero
// status is no failure here. Returns false with the last OS error set when the
// program could not be started (ENOENT: not found) or waited for. The caller
// owns output.
bool process_run(const char *program, const char *const *arguments, char *output, size_t output_cap,
                 int *exit_code);
