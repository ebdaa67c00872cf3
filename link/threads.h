// The two worker threads that the Coordinator starts; each takes the
// link_context (link/link_context.h) as its argument.
#pragma once
#include <cstdint>

uint32_t token_monitor_thread(void *context);
uint32_t command_exchange_thread(void *context);

struct link_context;
// The final "[]" at stop, from the Coordinator: drops any document that waits to
// be posted again, posts "[]" after any token information post in flight, and
// nothing is posted after it. Returns true when the server took it.
bool post_final_token_info(link_context *context, uint32_t timeout_seconds);
