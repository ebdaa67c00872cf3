// "/install" and "/uninstall": console operations that report on standard error
// and end the process on any failure.
#include "service/service.h"
#include "events/report.h"
#include "platform/config.h"
#include "platform/service_control.h"
#include "platform/sync.h"

#include <cstdio>
#include <cstdlib>

void uninstall_service(void)
{
    if (!service_remove(SERVICE_NAME))
        return;
    fputs("Service signalled for removal, waiting for it to stop", stderr);
    fflush(stderr);
    // 20 polls of 250 ms: the service's own stop may take the 5 s of its final
    // request, so running out here is possible while it is still stopping.
    for (int poll = 0; poll < 20; poll++) {
        if (!service_present(SERVICE_NAME)) {
            fputs("... done!\n", stderr);
            return;
        }
        sleep_ms(250);
        fputc('.', stderr);
        fflush(stderr);
    }
    fputs("error!\nThe service has not stopped yet...\n", stderr);
    exit(1);
}

void install_service(void)
{
    uninstall_service();
    const wchar_t *failed_call = nullptr;
    if (config_prepare_text("BaseURL", DEFAULT_BASE_URL, &failed_call) != 0)
        fatal_win32_error(failed_call);
    service_create_and_start(SERVICE_NAME);
    fputs("Service installed successfully!\n", stderr);
}
