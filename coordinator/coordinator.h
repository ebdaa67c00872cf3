// The service's working body, and the process-wide configuration state that the
// server link reads. Everything here is set up by run_coordinator before either
// worker thread starts.
#pragma once
#include "platform/config.h"
#include "platform/sync.h"
#include <cstddef>

constexpr size_t BASE_URL_SIZE = 1024;

extern char ca_path[16384];      // the "ca" directory beside the executable
extern config_store *config_key; // open for reading for the life of the process
extern char uuid_header[128];    // "X-UUID: " and the client identity

// Returns 0 after an orderly stop (the final "[]" has been posted), 1 after a
// failure that has been reported.
int run_coordinator(os_handle **stop_event);

// Reads BaseURL into the shared base URL. Returns false after reporting
// 0xCF00013F or 0xCF000140; the shared value then stays as it was. When copy is
// given (BASE_URL_SIZE bytes), it receives the shared value as it stands after
// the read, taken under the same lock, so a request never sees a half-written text.
bool read_base_url(char *copy = nullptr);
