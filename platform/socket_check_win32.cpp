/*
 * Makes one WSAPoll on the socket; its -1 on error, like any readiness, gives true.
 */
#include "platform/socket_check.h"

#include <winsock2.h>

bool socket_has_input(uint64_t socket, uint32_t wait_ms)
{
    WSAPOLLFD watched = {};
    watched.fd = static_cast<SOCKET>(socket);
    watched.events = POLLRDNORM;
    return WSAPoll(&watched, 1, static_cast<INT>(wait_ms)) != 0;
}
