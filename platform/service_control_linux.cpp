// systemd in the place of the service control manager: the stop control is
// SIGTERM or SIGINT, status reports go over the notify socket, and installation
// writes the package's unit file (packaging/linux/veskanvav.service.in) and
// drives systemctl.
#include "platform/service_control.h"
#include "platform/paths.h"
#include "platform/os_error.h"
#include "platform/text.h"
#include "platform/unit_template.inc"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

static const char UNIT_NAME[] = "veskanvav.service";
static const char ACCOUNT_NAME[] = "veskanvav";
// The package's sysusers.d line (packaging/linux/sysusers.conf).
static const char ACCOUNT_LINE[] = "u veskanvav - \"Halvirn/Veskan VAV communicator\" /nonexistent";
// The tools and the unit folder, fixed in the product; only a test build points
// them elsewhere (service_control_use_test_tools).
static const char *systemctl_program = "systemctl";
static const char *sysusers_program = "systemd-sysusers";
static const char *unit_folder = "/etc/systemd/system";

void service_control_use_test_tools(const char *systemctl, const char *sysusers, const char *units)
{
    if (systemctl != nullptr && *systemctl != '\0')
        systemctl_program = systemctl;
    if (sysusers != nullptr && *sysusers != '\0')
        sysusers_program = sysusers;
    if (units != nullptr && *units != '\0')
        unit_folder = units;
}
static uint32_t last_stopped_exit_code;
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
    if (status != 0)
        return static_cast<uint32_t>(status);
    wchar_t program[64];
    swprintf(program, 64, L"%ls", name);
    wchar_t *argv[] = {program, nullptr};
    main_proc(1, argv);
    return last_stopped_exit_code != 0 ? 1 : 0;
}

static void *signal_waiter(void *)
{
    sigset_t set;
    stop_signals(&set);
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
    pthread_detach(thread);
    return true;
}

// One datagram to systemd's notify socket; none when systemd gave no socket.
static bool notify(const char *message)
{
    const char *socket_name = getenv("NOTIFY_SOCKET");
    if (socket_name == nullptr || socket_name[0] == '\0')
        return true;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    size_t length = strlen(socket_name);
    if ((socket_name[0] != '@' && socket_name[0] != '/') || length >= sizeof address.sun_path) {
        os_set_last_error(EINVAL);
        return false;
    }
    memcpy(address.sun_path, socket_name, length);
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
    default:
        return true;
    }
}

bool service_announce(const char *text)
{
    char message[256];
    snprintf(message, sizeof message, "STATUS=%s", text);
    return notify(message);
}

static void unit_path(char *buf, size_t cap)
{
    snprintf(buf, cap, "%s/%s", unit_folder, UNIT_NAME);
}

// A failed call: its code made the last error, its name given to the caller.
static bool failed_errno(const wchar_t *call, int code, const wchar_t **failed_call)
{
    os_set_last_error(static_cast<uint32_t>(code));
    *failed_call = call;
    return false;
}

// Runs program with the given arguments, never through a shell, and gives its
// exit status. False when the program cannot be run.
static bool run_program(const char *program, const char *const *arguments, const wchar_t *call,
                        int *exit_status, const wchar_t **failed_call)
{
    const char *argv[8] = {program};
    size_t n = 1;
    for (; arguments[n - 1] != nullptr && n < 7; n++)
        argv[n] = arguments[n - 1];
    argv[n] = nullptr;

    // The child reports a failed exec through this pipe; success closes it.
    int exec_pipe[2];
    if (pipe2(exec_pipe, O_CLOEXEC) != 0)
        return failed_errno(call, errno, failed_call);
    fflush(stderr);
    pid_t child = fork();
    if (child < 0)
        return failed_errno(call, errno, failed_call);
    if (child == 0) {
        close(exec_pipe[0]);
        execvp(program, const_cast<char *const *>(argv));
        int code = errno;
        ssize_t ignored = write(exec_pipe[1], &code, sizeof code);
        (void)ignored;
        _exit(127);
    }
    close(exec_pipe[1]);
    int exec_error = 0;
    ssize_t got;
    do
        got = read(exec_pipe[0], &exec_error, sizeof exec_error);
    while (got < 0 && errno == EINTR);
    close(exec_pipe[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return failed_errno(call, errno, failed_call);
    }
    if (got == sizeof exec_error)
        return failed_errno(call, exec_error, failed_call);
    *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

static bool run_systemctl(const char *const *arguments, const wchar_t *call, int *exit_status,
                          const wchar_t **failed_call)
{
    return run_program(systemctl_program, arguments, call, exit_status, failed_call);
}

// A step that must succeed: a non-zero status is a failure whose code is that
// status.
static bool program_step(const char *program, const char *const *arguments, const wchar_t *call,
                         const wchar_t **failed_call)
{
    int status = 0;
    if (!run_program(program, arguments, call, &status, failed_call))
        return false;
    if (status == 0)
        return true;
    char text[64];
    const char *name = strrchr(program, '/');
    snprintf(text, sizeof text, "%s exited with status %d", name != nullptr ? name + 1 : program,
             status);
    os_set_last_error_text(static_cast<uint32_t>(status), text);
    *failed_call = call;
    return false;
}

static bool systemctl_step(const char *const *arguments, const wchar_t *call,
                           const wchar_t **failed_call)
{
    return program_step(systemctl_program, arguments, call, failed_call);
}

bool service_prepare_account(const wchar_t **failed_call)
{
    *failed_call = nullptr;
    // Install time, one thread: the shared results are safe here.
    // cppcheck-suppress [getgrnamCalled, getpwnamCalled]
    if (getgrnam(ACCOUNT_NAME) != nullptr && getpwnam(ACCOUNT_NAME) != nullptr)
        return true;
    // As the package makes it: the same sysusers.d line.
    const char *make[] = {"--inline", ACCOUNT_LINE, nullptr};
    return program_step(sysusers_program, make, L"systemd-sysusers", failed_call);
}

bool service_remove(const wchar_t *, bool *existed, const wchar_t **failed_call)
{
    *existed = false;
    char path[4096];
    unit_path(path, sizeof path);
    struct stat info;
    if (stat(path, &info) != 0) {
        if (errno == ENOENT)
            return true;
        return failed_errno(L"stat", errno, failed_call);
    }
    const char *disable[] = {"disable", "--now", UNIT_NAME, nullptr};
    if (!systemctl_step(disable, L"systemctl disable", failed_call))
        return false;
    if (unlink(path) != 0 && errno != ENOENT)
        return failed_errno(L"unlink", errno, failed_call);
    const char *reload[] = {"daemon-reload", nullptr};
    if (!systemctl_step(reload, L"systemctl daemon-reload", failed_call))
        return false;
    *existed = true;
    return true;
}

bool service_present(const wchar_t *, bool *present, const wchar_t **failed_call)
{
    // active, activating, deactivating and reloading all answer 0.
    const char *query[] = {"is-active", "--quiet", UNIT_NAME, nullptr};
    int status = 0;
    if (!run_systemctl(query, L"systemctl is-active", &status, failed_call))
        return false;
    *present = status == 0;
    return true;
}

// The executable path as one quoted word of ExecStart=, which systemd would
// otherwise split at blanks and scan for "%" specifiers.
static void quote_for_unit(const char *path, char *out, size_t cap)
{
    size_t n = 0;
    out[n++] = '"';
    for (; *path != '\0' && n + 4 < cap; path++) {
        if (*path == '"' || *path == '\\')
            out[n++] = '\\';
        else if (*path == '%')
            out[n++] = '%';
        out[n++] = *path;
    }
    out[n++] = '"';
    out[n] = '\0';
}

// The package's unit text with this executable and the display name in the
// fields that the package fills at build time.
static bool write_unit(FILE *unit, const char *description, const char *exec_start)
{
    const char *const fields[][2] = {{"@VAV_UNIT_DESCRIPTION@", description},
                                     {"@VAV_UNIT_EXEC_START@", exec_start}};
    const char *text = UNIT_TEMPLATE;
    for (;;) {
        const char *next = nullptr;
        size_t which = 0;
        for (size_t i = 0; i < 2; i++) {
            const char *found = strstr(text, fields[i][0]);
            if (found != nullptr && (next == nullptr || found < next)) {
                next = found;
                which = i;
            }
        }
        if (next == nullptr)
            return fputs(text, unit) >= 0;
        size_t n = static_cast<size_t>(next - text);
        if (fwrite(text, 1, n, unit) != n || fputs(fields[which][1], unit) < 0)
            return false;
        text = next + strlen(fields[which][0]);
    }
}

bool service_create_and_start(const wchar_t *, const wchar_t *display_name, const wchar_t *,
                              const wchar_t **failed_call)
{
    char executable[4096];
    if (exe_path(executable, sizeof executable) == 0) {
        *failed_call = L"readlink";
        return false;
    }
    char exec_start[2 * sizeof executable + 3];
    quote_for_unit(executable, exec_start, sizeof exec_start);
    char description[1024];
    wide_to_utf8(display_name, description, sizeof description);
    // The catalog's text may end with a line break; a unit line must not.
    for (size_t n = strlen(description);
         n > 0 &&
         (description[n - 1] == '\n' || description[n - 1] == '\r' || description[n - 1] == ' ');)
        description[--n] = '\0';

    char path[4096];
    unit_path(path, sizeof path);
    mode_t old_mask = umask(022);
    FILE *unit = fopen(path, "w");
    umask(old_mask);
    if (unit == nullptr)
        return failed_errno(L"open", errno, failed_call);
    bool written = write_unit(unit, description, exec_start);
    int code = errno;
    if (!written) {
        fclose(unit);
        return failed_errno(L"write", code, failed_call);
    }
    if (fclose(unit) != 0)
        return failed_errno(L"write", errno, failed_call);

    const char *reload[] = {"daemon-reload", nullptr};
    if (!systemctl_step(reload, L"systemctl daemon-reload", failed_call))
        return false;
    const char *enable[] = {"enable", "--now", UNIT_NAME, nullptr};
    return systemctl_step(enable, L"systemctl enable", failed_call);
}

// The unit carries the names, the command and the restart policy.
bool service_configure(const wchar_t *, const wchar_t *, const wchar_t *,
                       const wchar_t **failed_call)
{
    *failed_call = nullptr;
    return true;
}

// Runs systemctl with arguments and keeps the first line of its answer. False
// when systemctl cannot be run at all.
static bool systemctl_line(const char *const *arguments, char *answer, size_t cap)
{
    answer[0] = '\0';
    const char *program = systemctl_program;
    const char *argv[8] = {program};
    for (size_t n = 1; n < 7 && arguments[n - 1] != nullptr; n++)
        argv[n] = arguments[n - 1];
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return false;
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    if (child < 0) {
        close(out[0]);
        close(out[1]);
        return false;
    }
    if (child == 0) {
        dup2(out[1], 1);
        int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0)
            dup2(null_fd, 2);
        execvp(program, const_cast<char *const *>(argv));
        _exit(127);
    }
    close(out[1]);
    size_t used = 0;
    for (;;) {
        char chunk[256];
        ssize_t got = read(out[0], chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        size_t take = static_cast<size_t>(got);
        if (take > cap - 1 - used)
            take = cap - 1 - used;
        memcpy(answer + used, chunk, take);
        used += take;
    }
    close(out[0]);
    answer[used] = '\0';
    answer[strcspn(answer, "\r\n")] = '\0';
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    // 127: no systemctl on this machine.
    return !(WIFEXITED(status) && WEXITSTATUS(status) == 127);
}

// Runs "systemctl ARGUMENT veskanvav.service".
static bool systemctl_answer(const char *argument, char *answer, size_t cap)
{
    const char *arguments[] = {argument, UNIT_NAME, nullptr};
    return systemctl_line(arguments, answer, cap);
}

static const char *const PROXY_VARIABLES[] = {"https_proxy", "HTTPS_PROXY", "all_proxy",
                                              "ALL_PROXY",   "no_proxy",    "NO_PROXY"};

// One NAME=VALUE word of systemd's Environment= answer; a proxy variable is set.
static void adopt_assignment(const char *word, size_t length)
{
    char assignment[1100];
    if (length >= sizeof assignment)
        return;
    memcpy(assignment, word, length);
    assignment[length] = '\0';
    char *equals = strchr(assignment, '=');
    if (equals == nullptr)
        return;
    *equals = '\0';
    for (const char *name : PROXY_VARIABLES) {
        if (strcmp(assignment, name) == 0)
            setenv(name, equals + 1, 1);
    }
}

bool service_adopt_proxy_environment(const wchar_t *)
{
    // systemd gives the assignments separated by blanks; a proxy URL has none.
    const char *arguments[] = {"show", "--property=Environment", "--value", UNIT_NAME, nullptr};
    char answer[4096];
    if (!systemctl_line(arguments, answer, sizeof answer))
        return false;
    char active[32];
    if (!systemctl_answer("is-active", active, sizeof active) || active[0] == '\0')
        return false;
    for (const char *name : PROXY_VARIABLES)
        unsetenv(name);
    for (const char *word = answer; *word != '\0';) {
        size_t length = strcspn(word, " ");
        adopt_assignment(word, length);
        word += length;
        word += strspn(word, " ");
    }
    return true;
}

bool service_query(const wchar_t *, service_query_record *record)
{
    *record = {};
    char path[4096];
    unit_path(path, sizeof path);
    struct stat info;
    record->installed = stat(path, &info) == 0;
    char enabled[sizeof record->start_type];
    char active[sizeof record->state];
    // Without a running systemd, is-active has no answer word; is-enabled may
    // still read the unit files.
    if (!systemctl_answer("is-enabled", enabled, sizeof enabled) ||
        !systemctl_answer("is-active", active, sizeof active) || active[0] == '\0') {
        record->manager_available = false;
        os_set_last_error(ENOENT);
        return false;
    }
    record->manager_available = true;
    snprintf(record->start_type, sizeof record->start_type, "%s",
             enabled[0] != '\0' ? enabled : "-");
    snprintf(record->state, sizeof record->state, "%s", active);
    record->start_automatic = strcmp(enabled, "enabled") == 0;
    record->running = strcmp(active, "active") == 0;
    if (strcmp(enabled, "not-found") != 0 && enabled[0] != '\0')
        record->installed = true;
    return true;
}
