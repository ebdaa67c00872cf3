// The systemd unit for "/install" and "/uninstall": installation writes the
// package's unit file (packaging/linux/veskanvav.service.in) and drives
// systemctl; the account comes from systemd-sysusers.
#include "platform/service_install.h"
#include "platform/paths.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/service_unit_linux.h"
#include "platform/text.h"
#include "platform/unit_template.inc"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

static const char ACCOUNT_NAME[] = "veskanvav";
// The package's sysusers.d line (packaging/linux/sysusers.conf).
static const char ACCOUNT_LINE[] = "u veskanvav - \"Halvirn/Veskan VAV communicator\" /nonexistent";

// A failed call: its code made the last error, its name given to the caller.
static bool failed_errno(const wchar_t *call, int code, const wchar_t **failed_call)
{
    os_set_last_error(static_cast<uint32_t>(code));
    *failed_call = call;
    return false;
}

// Runs program with the given arguments and gives its exit status. False when
// the program cannot be run.
static bool run_program(const char *program, const char *const *arguments, const wchar_t *call,
                        int *exit_status, const wchar_t **failed_call)
{
    if (process_run(program, arguments, nullptr, 0, exit_status))
        return true;
    *failed_call = call;
    return false;
}

static bool run_systemctl(const char *const *arguments, const wchar_t *call, int *exit_status,
                          const wchar_t **failed_call)
{
    return run_program(service_systemctl_program(), arguments, call, exit_status, failed_call);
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
    return program_step(service_systemctl_program(), arguments, call, failed_call);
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
    return program_step(service_sysusers_program(), make, L"systemd-sysusers", failed_call);
}

bool service_remove(const wchar_t *, bool *existed, const wchar_t **failed_call)
{
    *existed = false;
    char path[4096];
    service_unit_path(path, sizeof path);
    struct stat info;
    if (stat(path, &info) != 0) {
        if (errno == ENOENT)
            return true;
        return failed_errno(L"stat", errno, failed_call);
    }
    const char *disable[] = {"disable", "--now", SERVICE_UNIT_NAME, nullptr};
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
    const char *query[] = {"is-active", "--quiet", SERVICE_UNIT_NAME, nullptr};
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
    service_unit_path(path, sizeof path);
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
    const char *enable[] = {"enable", "--now", SERVICE_UNIT_NAME, nullptr};
    return systemctl_step(enable, L"systemctl enable", failed_call);
}

// The unit carries the names, the command and the restart policy.
bool service_configure(const wchar_t *, const wchar_t *, const wchar_t *,
                       const wchar_t **failed_call)
{
    *failed_call = nullptr;
    return true;
}
