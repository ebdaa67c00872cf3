// libcurl's memory functions: every block is wiped before it goes back to the
// heap, as libcurl's receive buffers hold commands and with them PINs. Used by
// link_global_init (link/http.h), once, before any other libcurl call.
#pragma once

// curl_global_init_mem with the wiping functions; returns libcurl's CURLcode.
int curl_global_init_wiping(void);
