#include "platform/module.h"
#include "platform/os_error.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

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

bool module_limit_search(void)
{
    return true;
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

// Reads exactly size bytes at offset; false on a short read or an error.
static bool read_at(int fd, void *buf, size_t size, uint64_t offset)
{
    if (offset > static_cast<uint64_t>(INT64_MAX) - size)
        return false;
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, static_cast<char *>(buf) + done, size - done,
                          static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

module_stack module_file_stack(const char *path_utf8)
{
    module_stack result = MODULE_STACK_UNREADABLE;
    int fd = open(path_utf8, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return result;
    Elf64_Ehdr header;
    bool native = read_at(fd, &header, sizeof header, 0) &&
                  memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
                  header.e_ident[EI_CLASS] == ELFCLASS64 &&
                  header.e_ident[EI_DATA] ==
                      (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB) &&
                  header.e_phentsize == sizeof(Elf64_Phdr) && header.e_phnum != PN_XNUM;
    if (native) {
        // Without a PT_GNU_STACK header the loader takes the architecture's
        // default, which is an executable stack.
        result = MODULE_STACK_EXECUTABLE;
        for (uint16_t i = 0; i < header.e_phnum; i++) {
            Elf64_Phdr program;
            if (!read_at(fd, &program, sizeof program,
                         header.e_phoff + static_cast<uint64_t>(i) * sizeof program)) {
                result = MODULE_STACK_UNREADABLE;
                break;
            }
            if (program.p_type == PT_GNU_STACK) {
                result = (program.p_flags & PF_X) != 0 ? MODULE_STACK_EXECUTABLE
                                                       : MODULE_STACK_NOT_EXECUTABLE;
                break;
            }
        }
    }
    close(fd);
    return result;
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
