// The two worker threads that the Coordinator starts; each takes the
// link_context (link/link_context.h) as its argument.
#pragma once
#include <cstdint>

uint32_t token_monitor_thread(void *context);
uint32_t command_exchange_thread(void *context);
