// The service's working body: reads the configuration, makes the client
// identity, sets up what the link threads share (link/link_context.h), starts
// them and waits until one of them ends (always a failure) or the service is
// asked to stop. Called once per process, on the service's worker thread.
#pragma once
#include "platform/sync.h"

// Returns 0 after an orderly stop (the final "[]" has been posted), 1 after a
// failure that has been reported.
int run_coordinator(os_handle **stop_event);
