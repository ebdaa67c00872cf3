// OS part of the event capture: Windows, where events go to the event log
// (Wine's, under the tests), which a test cannot read.
#include "tests/support/events_capture.h"

bool events_observable(void)
{
    return false;
}
