/*
 * Polls one descriptor for input; an interrupted wait restarts with the full wait_ms, and an error
 * or any readiness gives true.
 */
#include "platform/socket_check.h"

#include <cerrno>
#include <poll.h>

bool socket_has_input(uint64_t socket, uint32_t wait_ms)
{
    pollfd watched = {};
    watched.fd = static_cast<int>(socket);
    watched.events = POLLIN;
    int ready = 0;
    do {
        ready = poll(&watched, 1, static_cast<int>(wait_ms));
    } while (ready < 0 && errno == EINTR);
    return ready != 0;
}
