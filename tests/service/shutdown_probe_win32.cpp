// The service with one addition, for the Wine tests: Wine's service manager
// never sends the shutdown controls, so this build hands the service's own
// control handler SERVICE_CONTROL_PRESHUTDOWN when a named event is set.
//   shutdown_probe.exe /install     installs and starts this file as the service
//   shutdown_probe.exe preshutdown  sets the event in the running service
//   shutdown_probe.exe query        prints what the installed service announces:
//                                   "controls 0x00000101 preshutdown 30000"
// Any other command line is the service's own.
#include "platform/service_host.h"
#include "service/service.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>

static const wchar_t PRESHUTDOWN_EVENT[] = L"VeskanVAVProbePreshutdown";

static DWORD WINAPI preshutdown_waiter(void *event)
{
    if (WaitForSingleObject(static_cast<HANDLE>(event), INFINITE) == WAIT_OBJECT_0)
        service_control_handler(SERVICE_CONTROL_CODE_PRESHUTDOWN);
    return 0;
}

static int send_preshutdown(void)
{
    HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, PRESHUTDOWN_EVENT);
    if (event == nullptr || !SetEvent(event)) {
        fprintf(stderr, "preshutdown: error %lu\n", GetLastError());
        return 1;
    }
    CloseHandle(event);
    return 0;
}

static int query(void)
{
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service =
        manager == nullptr
            ? nullptr
            : OpenServiceW(manager, SERVICE_NAME, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
    SERVICE_STATUS_PROCESS status = {};
    DWORD needed = 0;
    if (service == nullptr ||
        !QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE *>(&status),
                              sizeof status, &needed)) {
        fprintf(stderr, "query: error %lu\n", GetLastError());
        return 1;
    }
    SERVICE_PRESHUTDOWN_INFO info = {};
    if (!QueryServiceConfig2W(service, SERVICE_CONFIG_PRESHUTDOWN_INFO,
                              reinterpret_cast<BYTE *>(&info), sizeof info, &needed)) {
        fprintf(stderr, "query: error %lu\n", GetLastError());
        return 1;
    }
    printf("controls 0x%08lx preshutdown %lu\n", status.dwControlsAccepted,
           info.dwPreshutdownTimeout);
    return 0;
}

int wmain(int, wchar_t **)
{
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr)
        return static_cast<int>(GetLastError());
    if (argc == 2 && wcscmp(argv[1], L"preshutdown") == 0)
        return send_preshutdown();
    if (argc == 2 && wcscmp(argv[1], L"query") == 0)
        return query();
    if (argc == 1) {
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, PRESHUTDOWN_EVENT);
        if (event == nullptr)
            return static_cast<int>(GetLastError());
        // The waiter runs until the process ends; its handle is not needed.
        HANDLE waiter = CreateThread(nullptr, 0, preshutdown_waiter, event, 0, nullptr);
        if (waiter == nullptr)
            return static_cast<int>(GetLastError());
        CloseHandle(waiter);
    }
    return service_entry(argc, argv);
}
