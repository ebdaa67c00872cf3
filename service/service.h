// The service host: the command line, the service's main function, its control
// handler and the worker that runs the Coordinator; installation and removal.
#pragma once
#include <cstdint>

constexpr wchar_t SERVICE_NAME[] = L"VeskanVAV";

// Chooses the operation from the arguments (argv[0] is the program) and returns
// the process exit code, unless the operation ends the process itself.
int service_entry(int argc, const wchar_t *const *argv);

// The service under the service manager (no argument): the dispatcher's
// result as the exit code.
int run_service_dispatch(void);
// "/debug": the service body in the foreground; 0 after an orderly stop, 1
// after a failed run.
int run_debug(void);

// A null argv runs the service body in the foreground ("/debug").
void service_main(uint32_t argc, wchar_t **argv);

// The control handler that service_main registers; the service manager's thread
// calls it. Stop, shutdown and pre-shutdown end a running service. Named here
// so that a test build can give it controls that Wine's service manager never
// sends.
void service_control_handler(uint32_t control);

void install_service(void);
void uninstall_service(void);
// "/configure": the Windows installer package's step after it has created the
// service (see packaging/windows/veskanvav.wxs).
void configure_service(void);
