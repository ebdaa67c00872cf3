/*
 * Holds the systemctl and sysusers programs and the unit folder as pointers that start at the
 * system defaults; the test hook swaps in each non-empty argument, keeping the caller's string
 * itself, not a copy.
 */
#include "platform/service_unit_linux.h"

#include <cstdio>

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

const char *service_systemctl_program(void)
{
    return systemctl_program;
}

const char *service_sysusers_program(void)
{
    return sysusers_program;
}

void service_unit_path(char *buf, size_t cap)
{
    // With the defaults this gives /etc/systemd/system/veskanvav.service.
    snprintf(buf, cap, "%s/%s", unit_folder, SERVICE_UNIT_NAME);
}
