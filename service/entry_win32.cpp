#include "platform/module.h"
#include "service/service.h"

#include <windows.h>
#include <shellapi.h>

int wmain(int, wchar_t **)
{
    // Every later load, the card library's own dependencies' too, searches
    // only the application folder and System32. Before any library is
    // loaded; a failure leaves the system's default order.
    module_limit_search();
    // The runtime's own vector is not used: the command line is split the way
    // the shell splits it.
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr)
        return static_cast<int>(GetLastError());
    return service_entry(argc, argv);
}
