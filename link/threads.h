// The two worker threads that the Coordinator starts.
#pragma once
#include <cstdint>

uint32_t token_monitor_thread(void *unused);
uint32_t command_exchange_thread(void *unused);
