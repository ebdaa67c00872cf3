// The WinHTTP proxy settings' lists: which entry an https request takes and
// which hosts go direct.
#include "platform/machine_proxy.h"

#include <gtest/gtest.h>

namespace
{

TEST(MachineProxy, HttpsTakesItsOwnEntryThenOneWithoutScheme)
{
    const struct {
        const char *list;
        const char *chosen; // null: none
    } cases[] = {
        {"proxy:8080", "proxy:8080"},
        {"http=a:1;https=b:2", "b:2"},
        {"https=b:2 a:1", "b:2"},
        {"a:1;https=b:2", "b:2"},
        {"http=a:1", nullptr}, // only plain http is proxied
        {"ftp=c:21 ; plain:3128", "plain:3128"},
        {"", nullptr},
        {"https=", nullptr},
    };
    for (const auto &c : cases) {
        char proxy[64] = "untouched";
        bool found = proxy_list_https_entry(c.list, proxy, sizeof proxy);
        EXPECT_EQ(found, c.chosen != nullptr) << c.list;
        if (found && c.chosen != nullptr) {
            EXPECT_STREQ(proxy, c.chosen) << c.list;
        }
    }
}

TEST(MachineProxy, BypassListMatchesHostsAsWindowsDoes)
{
    const struct {
        const char *bypass;
        const char *host;
        bool direct;
    } cases[] = {
        {"<local>", "intranet", true},
        {"<local>", "vav.veskan.example", false},
        {"*.veskan.example", "vav.veskan.example", true},
        {"*.veskan.example", "veskan.example", false},
        {"*.VESKAN.example", "Vav.veskan.EXAMPLE", true},
        {"10.*;<local>  *.corp", "10.1.2.3", true},
        {"10.*;<local>  *.corp", "host.corp", true},
        {"10.*;<local>  *.corp", "110.1.2.3", false},
        {"vav.veskan.example", "vav.veskan.example.evil", false},
        {"", "anything", false},
        {";;", "anything", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(proxy_bypassed(c.bypass, c.host), c.direct) << c.bypass << " / " << c.host;
}

} // namespace
