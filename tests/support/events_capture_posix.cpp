// OS part of the event capture: Linux, where events are lines on standard error.
#include "tests/support/events_capture.h"

bool events_observable(void)
{
    return true;
}
