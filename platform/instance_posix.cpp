#include "platform/instance.h"
#include "platform/os_error.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

static const char LOCK_FILE_NAME[] = "veskanvav.lock";

void runtime_folder(char *buf, size_t cap)
{
    // systemd names the unit's RuntimeDirectory here; a run from a console
    // (as root) uses the same folder.
    const char *folder = getenv("RUNTIME_DIRECTORY");
    snprintf(buf, cap, "%s", folder != nullptr && *folder == '/' ? folder : "/run/veskanvav");
}

void instance_lock_name(char *buf, size_t cap)
{
    char folder[4096];
    runtime_folder(folder, sizeof folder);
    snprintf(buf, cap, "%s/%s", folder, LOCK_FILE_NAME);
}

uint32_t instance_lock_take(void)
{
    char folder[4096];
    runtime_folder(folder, sizeof folder);
    // Root's console run may come first: the folder and the file it makes stay
    // open to the service's own user, which needs only to read the file to
    // lock it (flock works on a descriptor opened for reading).
    if (mkdir(folder, 0755) != 0 && errno != EEXIST) {
        uint32_t code = static_cast<uint32_t>(errno);
        os_set_last_error(code);
        return code;
    }
    char path[4200];
    instance_lock_name(path, sizeof path);
    int fd = open(path, O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        uint32_t code = static_cast<uint32_t>(errno);
        os_set_last_error(code);
        return code;
    }
    // The service's UMask would leave a new file readable by its user only.
    struct stat info;
    if (fstat(fd, &info) == 0 && info.st_uid == geteuid())
        fchmod(fd, 0644);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        uint32_t code = errno == EWOULDBLOCK ? INSTANCE_LOCK_HELD : static_cast<uint32_t>(errno);
        close(fd);
        if (code != INSTANCE_LOCK_HELD)
            os_set_last_error(code);
        return code;
    }
    // fd stays open for the life of the process: closing it would release the lock.
    // cppcheck-suppress resourceLeak
    return 0;
}
