// Which addresses a latency job takes: never measured or stale, online, each once.
#include <gtest/gtest.h>

#include "app/ping_targets.h"
#include "fakes.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using kvtest::server;

TEST(PingTargets, NeverMeasuredOrStale) {
    const auto now = Clock::now();
    std::vector<Server> servers = {server(1, "127.0.0.1:1"),    server(2, "127.0.0.2:1"),
                                   server(3, "127.0.0.3:1"),    server(4, "127.0.0.4:1"),
                                   server(5, "127.0.0.5:1", 0), server(6, "127.0.0.6:1")};
    PingState ping;
    ping.probeDone = {{"127.0.0.2:1", true},
                      {"127.0.0.3:1", true},
                      {"127.0.0.4:1", true},
                      {"127.0.0.6:1", false}};
    ping.lastAt = {{"127.0.0.2:1", now - 30s}, {"127.0.0.3:1", now - 29s}};  // 4: no time

    struct Case {
        std::vector<std::string> addresses;
        bool includeStale;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        // Never probed (1, and 6 whose probe has not finished) only.
        {{"127.0.0.1:1", "127.0.0.2:1", "127.0.0.3:1", "127.0.0.6:1"},
         false,
         {"127.0.0.1:1", "127.0.0.6:1"}},
        // Stale: exactly 30 s old, or probed without a time; 29 s is fresh.
        {{"127.0.0.1:1", "127.0.0.2:1", "127.0.0.3:1", "127.0.0.4:1"},
         true,
         {"127.0.0.1:1", "127.0.0.2:1", "127.0.0.4:1"}},
        // Offline, unknown and blank addresses never; the rest trimmed and taken once.
        {{"127.0.0.5:1", "127.0.0.9:1", " ", " 127.0.0.1:1\t", "127.0.0.1:1"},
         true,
         {"127.0.0.1:1"}},
        {{}, true, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(filterPingTargets(servers, ping, c.addresses, c.includeStale, now), c.want)
            << testing::PrintToString(c.addresses);

    servers.push_back(server(7, ""));
    EXPECT_EQ(onlineAddresses(servers),
              (std::vector<std::string>{"127.0.0.1:1", "127.0.0.2:1", "127.0.0.3:1", "127.0.0.4:1",
                                        "127.0.0.6:1"}));
}

}  // namespace
}  // namespace kv
