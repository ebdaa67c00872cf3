#include "service/service.h"

#include <windows.h>
#include <shellapi.h>

int wmain(int, wchar_t **)
{
    // The runtime's own vector is not used: the command line is split the way
    // the shell splits it.
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr)
        return static_cast<int>(GetLastError());
    return service_entry(argc, argv);
}
