#include "service/service.h"
#include "platform/alloc.h"
#include "platform/text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <unistd.h>

int main(int argc, char **argv)
{
    // Options are compared as wide text, as on Windows.
    wchar_t **wide =
        static_cast<wchar_t **>(vav_calloc(static_cast<size_t>(argc) + 1, sizeof *wide));
    if (wide == nullptr)
        return 1;
    for (int i = 0; i < argc; i++) {
        size_t cap = 4 * (strlen(argv[i]) + 1);
        wide[i] = static_cast<wchar_t *>(vav_malloc(cap * sizeof(wchar_t)));
        if (wide[i] == nullptr)
            return 1;
        utf8_to_wide(argv[i], wide[i], cap);
    }
    int code = service_entry(argc, wide);
    // The worker threads are never joined: end the process as Windows does,
    // without running destructors under their feet.
    fflush(stdout);
    fflush(stderr);
    _exit(code);
}
