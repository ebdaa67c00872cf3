// systemd in the place of the service control manager: the stop control is
// SIGTERM or SIGINT, and status reports go over the notify socket.
#include "platform/service_host.h"
#include "platform/os_error.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Set by service_set_status on a STOPPED report and read by service_dispatch after main_proc
// returns; it stays zero when no stopped report carried a code.
static uint32_t last_stopped_exit_code;
// Stored by service_register_handler and called only from the signal-waiting thread.
static service_handler_proc control_handler;

static void stop_signals(sigset_t *set)
{
    sigemptyset(set);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGINT);
}

uint32_t service_dispatch(const wchar_t *name, service_main_proc main_proc)
{
    // Blocked here, before any thread exists, so that every thread inherits it
    // and only the handler's sigwait takes the signals.
    sigset_t set;
    stop_signals(&set);
    int status = pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // pthread_sigmask returns its error number instead of setting errno, so that number becomes
    // the process exit code.
    if (status != 0)
        return static_cast<uint32_t>(status);
    wchar_t program[64];
    // The name is formatted into a fixed 64-character buffer, so main_proc gets argc 1 and a
    // null-terminated argv.
    swprintf(program, 64, L"%ls", name);
    wchar_t *argv[] = {program, nullptr};
    main_proc(1, argv);
    // For example, a last report of STOPPED with exit code 1067 makes this return 1.
    return last_stopped_exit_code != 0 ? 1 : 0;
}

static void *signal_waiter(void *)
{
    sigset_t set;
    stop_signals(&set);
    // Each SIGTERM or SIGINT, repeated ones included, calls the handler again with the stop code;
    // a failed sigwait just waits again.
    for (;;) {
        int signal_number = 0;
        if (sigwait(&set, &signal_number) == 0)
            control_handler(SERVICE_CONTROL_CODE_STOP);
    }
    return nullptr;
}

bool service_register_handler(const wchar_t *, service_handler_proc handler)
{
    control_handler = handler;
    pthread_t thread;
    int status = pthread_create(&thread, nullptr, signal_waiter, nullptr);
    if (status != 0) {
        os_set_last_error(static_cast<uint32_t>(status));
        return false;
    }
    // No one joins this thread; it lives until the process ends.
    pthread_detach(thread);
    return true;
}

// One datagram to systemd's notify socket; none when systemd gave no socket.
static bool notify(const char *message)
{
    const char *socket_name = getenv("NOTIFY_SOCKET");
    // With no socket given, there is no notify protocol to follow, so this counts as success with
    // nothing sent.
    if (socket_name == nullptr || socket_name[0] == '\0')
        return true;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    size_t length = strlen(socket_name);
    // Only an abstract name ("@…") or an absolute path is accepted, and it must fit in sun_path.
    if ((socket_name[0] != '@' && socket_name[0] != '/') || length >= sizeof address.sun_path) {
        os_set_last_error(EINVAL);
        return false;
    }
    memcpy(address.sun_path, socket_name, length);
    // For "/run/x", the length is offsetof plus 6, and one more for the path's trailing NUL. For
    // "@x", the '@' becomes the leading NUL and no trailing NUL is counted.
    socklen_t address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    if (socket_name[0] == '@')
        address.sun_path[0] = '\0'; // abstract: the name is the bytes after the NUL
    else
        address_length++;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        os_set_last_error(static_cast<uint32_t>(errno));
        return false;
    }
    ssize_t sent = sendto(fd, message, strlen(message), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr *>(&address), address_length);
    // errno is saved first because close may overwrite it.
    int code = errno;
    close(fd);
    if (sent < 0) {
        os_set_last_error(static_cast<uint32_t>(code));
        return false;
    }
    return true;
}

bool service_set_status(const service_status_record *status)
{
    char message[128];
    // READY=1 tells systemd the start is complete and STOPPING=1 tells it the stop has begun. Only
    // current_state and, for STOPPED, win32_exit_code are read.
    switch (status->current_state) {
    case SERVICE_STATE_START_PENDING:
        return notify("STATUS=Starting");
    case SERVICE_STATE_RUNNING:
        return notify("READY=1\nSTATUS=Running");
    case SERVICE_STATE_STOP_PENDING:
        return notify("STOPPING=1\nSTATUS=Stopping");
    case SERVICE_STATE_STOPPED:
        last_stopped_exit_code = status->win32_exit_code;
        if (status->win32_exit_code == 0)
            return notify("STATUS=Stopped");
        snprintf(message, sizeof message, "STATUS=Stopped after a failure (%u)",
                 static_cast<unsigned>(status->win32_exit_code));
        return notify(message);
    // Any other state sends nothing and succeeds.
    default:
        return true;
    }
}

bool service_announce(const char *text)
{
    char message[256];
    // Text longer than what fits after "STATUS=" is cut off by snprintf.
    snprintf(message, sizeof message, "STATUS=%s", text);
    return notify(message);
}
