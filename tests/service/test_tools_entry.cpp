// The test build of the executable: the product's entry point and, before it
// runs, the tools and the unit folder that the tests name in the environment
// (a fake systemctl and systemd-sysusers, a unit folder of their own). The
// product executable has no such hook: it cannot be pointed at another program.
#include "platform/service_unit_linux.h"

#include <cstdlib>

namespace
{

const bool tools_chosen = [] {
    service_control_use_test_tools(getenv("VESKANVAV_SYSTEMCTL"), getenv("VESKANVAV_SYSUSERS"),
                                   getenv("VESKANVAV_UNIT_DIR"));
    return true;
}();

} // namespace
