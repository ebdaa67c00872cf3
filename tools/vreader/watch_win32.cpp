#include "tools/vreader/vreader_internal.h"

// No change notification here: the module reads its files at every call.
vreader_watch *vreader_watch_open(void)
{
    return nullptr;
}

void vreader_watch_close(vreader_watch *) {}

bool vreader_watch_add(vreader_watch *, const std::string &)
{
    return false;
}

bool vreader_watch_changed(vreader_watch *)
{
    return true;
}
