#include "platform/module.h"
#include "platform/os_error.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <link.h>

const uint32_t MODULE_ERROR_INIT_FAILED = ELIBBAD;

void module_file_name(const char *stem, char *buf, size_t cap)
{
    if (cap > 0)
        snprintf(buf, cap, "lib%s.so", stem);
}

// dlerror() is the only useful description of a loader failure; errno is not
// reliably set by dlopen or dlsym.
static void set_loader_error(uint32_t code)
{
    const char *text = dlerror();
    os_set_last_error_text(code, text != nullptr ? text : "unknown loader error");
}

os_module *module_load(const char *name_utf8)
{
    dlerror();
    void *handle = dlopen(name_utf8, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        set_loader_error(ELIBACC);
        return nullptr;
    }
    return static_cast<os_module *>(handle);
}

void *module_symbol(os_module *module, const char *name)
{
    dlerror();
    void *address = dlsym(module, name);
    if (address == nullptr) {
        set_loader_error(ENOSYS);
        return nullptr;
    }
    return address;
}

size_t module_path(os_module *module, char *buf, size_t cap)
{
    if (cap == 0)
        return 0;
    buf[0] = '\0';
    link_map *map = nullptr;
    if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr)
        return 0;
    // The loader keeps the name it found the file under; the real path says
    // which file that was.
    char *real = realpath(map->l_name, nullptr);
    snprintf(buf, cap, "%s", real != nullptr ? real : map->l_name);
    free(real);
    return strlen(buf);
}

void module_search_text(const char *name_utf8, char *buf, size_t cap)
{
    if (strchr(name_utf8, '/') != nullptr) {
        snprintf(buf, cap, "%s", name_utf8);
        return;
    }
    // dlopen's order for a bare name (the executable carries no RUNPATH).
    const char *extra = getenv("LD_LIBRARY_PATH");
    snprintf(buf, cap, "%s; searched: %s%s/etc/ld.so.cache, /lib, /usr/lib", name_utf8,
             extra != nullptr && *extra != '\0' ? extra : "",
             extra != nullptr && *extra != '\0' ? ", " : "");
}
