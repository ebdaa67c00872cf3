// systemd's view of the installed unit, for the diagnostics: systemctl's
// answers and the unit file.
#include "platform/service_query.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/service_unit_linux.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

// Runs systemctl with arguments and keeps the first line of its answer. False
// when systemctl cannot be run at all.
static bool systemctl_line(const char *const *arguments, char *answer, size_t cap)
{
    int status = 0;
    if (!process_run(service_systemctl_program(), arguments, answer, cap, &status))
        return false;
    answer[strcspn(answer, "\r\n")] = '\0';
    // 127: a wrapper's shell found no systemctl on this machine.
    return status != 127;
}

// Runs "systemctl ARGUMENT veskanvav.service".
static bool systemctl_answer(const char *argument, char *answer, size_t cap)
{
    const char *arguments[] = {argument, SERVICE_UNIT_NAME, nullptr};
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
    const char *arguments[] = {"show", "--property=Environment", "--value", SERVICE_UNIT_NAME,
                               nullptr};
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
    service_unit_path(path, sizeof path);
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
