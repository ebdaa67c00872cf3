#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "tools/vreader/vreader_internal.h"

struct vreader_watch {
    int fd;
};

vreader_watch *vreader_watch_open(void)
{
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return nullptr;
    return new vreader_watch{fd};
}

void vreader_watch_close(vreader_watch *watch)
{
    if (watch == nullptr)
        return;
    close(watch->fd);
    delete watch;
}

bool vreader_watch_add(vreader_watch *watch, const std::string &dir)
{
    // Every way a file's bytes or a directory's entries change, and the
    // directory itself going away or moving.
    const uint32_t mask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                          IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    return inotify_add_watch(watch->fd, dir.c_str(), mask) >= 0;
}

bool vreader_watch_changed(vreader_watch *watch)
{
    alignas(struct inotify_event) char events[4096];
    bool changed = false;
    for (;;) {
        ssize_t n = read(watch->fd, events, sizeof events);
        if (n > 0) {
            changed = true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Drained; anything but EAGAIN leaves us unable to tell, which counts
        // as a change.
        return changed || n == 0 || errno != EAGAIN;
    }
}
