// Whether an idle connection's socket has something to read: on a connection
// where no request is outstanding, anything readable (bytes, the peer's close,
// a reset) means the peer has given it up. Any thread may call; nothing to free.
#pragma once
#include <cstdint>

// Waits up to wait_ms (0: only looks) for socket (a SOCKET on Windows, a file
// descriptor elsewhere) to become readable or fail. Returns true when it did,
// and also when the socket cannot be polled.
bool socket_has_input(uint64_t socket, uint32_t wait_ms);
