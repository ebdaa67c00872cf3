// Installing and removing the service ("/install", "/uninstall",
// "/configure"): the service control manager on Windows, a systemd unit and
// systemctl on Linux. Console operations, one thread: each returns false on a
// failure, with the last OS error set and *failed_call naming the call that
// failed; the caller reports and ends.
#pragma once
#include <cstdint>

// How long the service manager waits for a stop after the pre-shutdown
// control, in milliseconds; set at installation (Windows only).
constexpr uint32_t SERVICE_PRESHUTDOWN_TIMEOUT_MS = 30000;

// Removal, step by step. service_remove stops the installed service when it
// accepts a stop and deletes it; *existed is false when no such service exists.
// service_present polls whether it still exists (or still runs).
bool service_remove(const wchar_t *name, bool *existed, const wchar_t **failed_call);
bool service_present(const wchar_t *name, bool *present, const wchar_t **failed_call);

// Creates the service with the given display name and description, sets its
// recovery and its pre-shutdown time-out (Windows; Linux: the unit's stop
// time-out), and starts it without waiting.
bool service_create_and_start(const wchar_t *name, const wchar_t *display_name,
                              const wchar_t *description, const wchar_t **failed_call);

// Gives a service that an installer package created the same settings as
// service_create_and_start: the display name, the description, the quoted
// executable path, the dependencies and the recovery. Linux: the unit carries
// them; nothing to do.
bool service_configure(const wchar_t *name, const wchar_t *display_name, const wchar_t *description,
                       const wchar_t **failed_call);
// Install time, before the configuration is written: the account the service
// runs as, made where it is missing (Linux: the system user and group
// "veskanvav", as the package makes them; Windows: the local system account,
// nothing to do).
bool service_prepare_account(const wchar_t **failed_call);
