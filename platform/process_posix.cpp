#include "platform/process.h"
#include "platform/os_error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

void process_exit(uint32_t code)
{
    fflush(nullptr);
    // Only the low eight bits reach the parent: keep a failure from reading as
    // success when they happen to be zero.
    _exit(code != 0 && (code & 0xFF) == 0 ? 1 : static_cast<int>(code & 0xFF));
}

// Reads fd to its end: the first cap - 1 bytes into output, the rest dropped.
static void read_output(int fd, char *output, size_t cap)
{
    size_t used = 0;
    for (;;) {
        char chunk[512];
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        size_t take = static_cast<size_t>(got);
        if (take > cap - 1 - used)
            take = cap - 1 - used;
        memcpy(output + used, chunk, take);
        used += take;
    }
    output[used] = '\0';
}

// posix_spawnp, unlike fork and exec, is safe in a process with threads and
// gives a failed start back to the caller.
static int spawn(pid_t *child, const char *const *argv, int output_fd)
{
    posix_spawn_file_actions_t actions;
    int code = posix_spawn_file_actions_init(&actions);
    if (code != 0)
        return code;
    if (output_fd >= 0) {
        code = posix_spawn_file_actions_adddup2(&actions, output_fd, STDOUT_FILENO);
        if (code == 0)
            code =
                posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    // Our own buffered output first, so that the program's follows it.
    fflush(stdout);
    fflush(stderr);
    if (code == 0)
        code = posix_spawnp(child, argv[0], &actions, nullptr, const_cast<char *const *>(argv),
                            environ);
    posix_spawn_file_actions_destroy(&actions);
    return code;
}

bool process_run(const char *program, const char *const *arguments, char *output, size_t output_cap,
                 int *exit_code)
{
    if (output != nullptr) {
        if (output_cap == 0) {
            os_set_last_error(EINVAL);
            return false;
        }
        output[0] = '\0';
    }
    const char *argv[PROCESS_MAX_ARGUMENTS + 2] = {program};
    size_t n = 0;
    for (; arguments[n] != nullptr; n++) {
        if (n == PROCESS_MAX_ARGUMENTS) {
            os_set_last_error(E2BIG);
            return false;
        }
        argv[n + 1] = arguments[n];
    }
    argv[n + 1] = nullptr;

    int out[2] = {-1, -1};
    if (output != nullptr && pipe2(out, O_CLOEXEC) != 0) {
        os_set_last_error(static_cast<uint32_t>(errno));
        return false;
    }
    pid_t child = -1;
    int code = spawn(&child, argv, out[1]);
    if (out[1] >= 0)
        close(out[1]);
    if (code == 0 && out[0] >= 0)
        read_output(out[0], output, output_cap);
    if (out[0] >= 0)
        close(out[0]);
    if (code != 0) {
        os_set_last_error(static_cast<uint32_t>(code));
        return false;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            os_set_last_error(static_cast<uint32_t>(errno));
            return false;
        }
    }
    *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}
