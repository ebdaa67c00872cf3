// Built only by the layer test: a platform source reaching up into the event
// identifiers that the build generates for events.
#include "platform/sync.h"
#include "events/message_ids.h"
