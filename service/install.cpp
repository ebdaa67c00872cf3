// "/install", "/uninstall" and "/configure": console operations that report on
// standard error and end the process on any failure.
#include "service/service.h"
#include "platform/alloc.h"
#include "events/message_ids.h"
#include "events/report.h"
#include "config/settings.h"
#include "platform/service_install.h"
#include "platform/sync.h"

#include <cstdio>
#include <cstdlib>
#include <cwchar>

// Returns once no service is left; ends the process when it does not go.
static void remove_service(void)
{
    const wchar_t *failed_call = nullptr;
    bool existed = false;
    if (!service_remove(SERVICE_NAME, &existed, &failed_call))
        fatal_win32_error(failed_call);
    if (!existed)
        return;
    fputs("Service signalled for removal, waiting for it to stop", stderr);
    fflush(stderr);
    // 120 polls of 250 ms: a stop may take the 5 s of the final request on top
    // of a request that was under way, and "/install" must not go on to create
    // the new service while the old one still exists.
    for (int poll = 0; poll < 120; poll++) {
        bool present = false;
        if (!service_present(SERVICE_NAME, &present, &failed_call))
            fatal_win32_error(failed_call);
        if (!present) {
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

void uninstall_service(void)
{
    remove_service();
    const wchar_t *failed_call = nullptr;
    if (!remove_event_source(&failed_call))
        fatal_win32_error(failed_call);
}

// Runs a service manager operation with the catalog's display name and
// description in the system's language; ends the process when it fails.
static void with_service_texts(bool (*operation)(const wchar_t *, const wchar_t *, const wchar_t *,
                                                 const wchar_t **))
{
    // Both texts share the catalog's one buffer: the display name is copied
    // before the description is loaded.
    const wchar_t *loaded = load_message_text(MSG_DISPLAY_NAME);
    wchar_t *display_name =
        static_cast<wchar_t *>(vav_malloc((wcslen(loaded) + 1) * sizeof(wchar_t)));
    if (display_name == nullptr)
        fatal_win32_error(L"malloc");
    wcscpy(display_name, loaded);
    const wchar_t *description = load_message_text(MSG_DESCRIPTION);
    const wchar_t *failed_call = nullptr;
    bool done = operation(SERVICE_NAME, display_name, description, &failed_call);
    free(display_name);
    if (!done)
        fatal_win32_error(failed_call);
}

void install_service(void)
{
    uninstall_service();
    const wchar_t *failed_call = nullptr;
    // The configuration file is the service's group's to read: the group first.
    if (!service_prepare_account(&failed_call))
        fatal_win32_error(failed_call);
    if (!settings_prepare_defaults(&failed_call))
        fatal_win32_error(failed_call);
    with_service_texts(service_create_and_start);
    // After the service: the event viewer reads the registration when it shows
    // an event, so the first events render all the same, and a failed creation
    // leaves no registration behind.
    if (!install_event_source(&failed_call))
        fatal_win32_error(failed_call);
    fputs("Service installed successfully!\n", stderr);
}

void configure_service(void)
{
    with_service_texts(service_configure);
}
