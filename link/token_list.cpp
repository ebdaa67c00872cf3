// The shared list of present cards and the pause of the server link.
#include "link/link_internal.h"
#include "link/token_list.h"
#include "platform/sync.h"

TokenList token_list;
std::mutex token_list_lock;
os_handle *token_list_event;

void (*link_sleep_ms)(uint32_t ms) = sleep_ms;
