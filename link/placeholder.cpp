// PLACEHOLDER until the server link lands.
#include "link/http.h"
#include "link/threads.h"
#include "link/token_list.h"
TokenList token_list;
std::mutex token_list_lock;
os_handle *token_list_event;
// Every post reports failure and leaves the response untouched.
bool http_post(const char *, const char *, const char *const *, HttpResponse *, uint32_t) { return false; }
uint32_t token_monitor_thread(void *) { return 0; }
// Sleeps in long waits forever and never returns.
uint32_t command_exchange_thread(void *) { for (;;) sleep_ms(1000000); }
