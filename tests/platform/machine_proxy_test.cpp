// The WinHTTP proxy settings' lists: which entry an https request takes and
// which hosts go direct.
#include "platform/machine_proxy.h"

#include <gtest/gtest.h>
#include <string>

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

// A script's answer is tried in order, the proxy reached last time first; only
// an unreachable proxy passes the request on.
struct fake_network {
    const char *reachable; // entries that answer, each followed by '|' ("|" for DIRECT)
    std::string tried;     // entries attempted, each followed by '|'
};

proxy_attempt try_entry(const char *proxy, void *data)
{
    fake_network *network = static_cast<fake_network *>(data);
    std::string entry = std::string(proxy) + "|";
    network->tried += entry;
    bool reached =
        std::string("|").append(network->reachable).find("|" + entry) != std::string::npos;
    return reached ? PROXY_ATTEMPT_DONE : PROXY_ATTEMPT_UNREACHABLE;
}

TEST(MachineProxy, ScriptAnswerFailsOverAndRemembersTheProxyThatWorked)
{
    const struct {
        const char *list;
        const char *remembered_before;
        const char *reachable;
        const char *tried;
        const char *remembered_after;
        proxy_attempt result;
    } cases[] = {
        // WinHTTP's form: a dead first proxy, a live second one.
        {"a:8080;b:8080", "", "b:8080|", "a:8080|b:8080|", "b:8080", PROXY_ATTEMPT_DONE},
        // The next request starts with the one that worked.
        {"a:8080;b:8080", "b:8080", "b:8080|", "b:8080|", "b:8080", PROXY_ATTEMPT_DONE},
        // It went away: the others in their order, the first again included.
        {"a:8080;b:8080;c:1", "b:8080", "a:8080|", "b:8080|a:8080|", "a:8080", PROXY_ATTEMPT_DONE},
        // A remembered proxy the answer no longer names is forgotten.
        {"a:8080;b:8080", "old:1", "a:8080|", "a:8080|", "a:8080", PROXY_ATTEMPT_DONE},
        // The script's own words, and DIRECT as the last resort.
        {"PROXY a:8080; PROXY b:8080; DIRECT", "", "|", "a:8080|b:8080||", "DIRECT",
         PROXY_ATTEMPT_DONE},
        {"PROXY a:8080; DIRECT", "DIRECT", "|a:8080|", "|", "DIRECT", PROXY_ATTEMPT_DONE},
        {"direct", "", "|", "|", "DIRECT", PROXY_ATTEMPT_DONE},
        // Nothing reachable: the last failure stands, nothing is remembered.
        {"a:8080;b:8080", "a:8080", "", "a:8080|b:8080|", "", PROXY_ATTEMPT_UNREACHABLE},
        // No entry at all is a direct connection.
        {"", "", "|", "|", "DIRECT", PROXY_ATTEMPT_DONE},
        {" ; ", "", "|", "|", "DIRECT", PROXY_ATTEMPT_DONE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.list << " remembered " << c.remembered_before);
        fake_network network{c.reachable, ""};
        char remembered[32];
        snprintf(remembered, sizeof remembered, "%s", c.remembered_before);
        EXPECT_EQ(proxy_list_try(c.list, remembered, sizeof remembered, try_entry, &network),
                  c.result);
        EXPECT_EQ(network.tried, c.tried);
        EXPECT_STREQ(remembered, c.remembered_after);
    }
}

} // namespace
