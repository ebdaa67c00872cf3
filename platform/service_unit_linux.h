// The systemd unit that the Linux installer writes and the query reads, and
// the programs both run. Fixed in the product; only a test build points them
// elsewhere. Set before any other thread starts; then read by any thread.
#pragma once
#include <cstddef>

constexpr char SERVICE_UNIT_NAME[] = "veskanvav.service";

// "systemctl" and "systemd-sysusers", looked up in PATH, unless a test build
// chose others.
const char *service_systemctl_program(void);
const char *service_sysusers_program(void);
// The unit file's path: the unit folder (/etc/systemd/system) and the name.
void service_unit_path(char *buf, size_t cap);

// Test builds only: the systemctl and systemd-sysusers programs and the unit
// folder to use instead of the system's (null or empty: unchanged). The
// product never calls it: its tools and folder are fixed.
void service_control_use_test_tools(const char *systemctl, const char *sysusers, const char *units);
