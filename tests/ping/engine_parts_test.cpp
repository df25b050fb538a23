// The engine's parts that need no network: the median, splitting addresses, the ICMP-then-TCP
// decision, the cache's handling of literals, and batches with nothing to measure.
#include <gtest/gtest.h>

#include <atomic>

#include "ping/ping.h"
#include "ping/ping_internal.h"

namespace {

using kv::ping::medianInt;

TEST(MedianInt, Cases) {
    struct Case {
        std::vector<std::int64_t> in;
        std::int64_t out;
    };
    // An even count averages the two middle values after sorting: 10, 20, 30, 40 gives (20 + 30) /
    // 2 = 25. The last case fails if those two are simply added, since the sum overflows int64.
    for (const Case& c : std::vector<Case>{{{}, 0},
                                           {{42}, 42},
                                           {{30, 10, 20}, 20},
                                           {{10, 20}, 15},
                                           {{10, 11}, 10},  // the fraction is dropped
                                           {{40, 10, 30, 20}, 25},
                                           {{5, 5, 5, 900}, 5},
                                           {{INT64_MAX, INT64_MAX - 2}, INT64_MAX - 1}})
        EXPECT_EQ(medianInt(c.in), c.out) << ::testing::PrintToString(c.in);
}

TEST(SplitAddress, Cases) {
    struct Case {
        const char* in;
        const char* host;
        const char* port;
    };
    // A split needs a port separator outside well-formed brackets, and only then are the brackets
    // removed. Text that doesn't fit comes back whole as the host with an empty port, so a caller
    // sees "no port" and not an error.
    for (const Case& c : {
             Case{"203.0.113.5:27015", "203.0.113.5", "27015"},
             Case{"[2001:db8::1]:27015", "2001:db8::1", "27015"},
             Case{"host.example:http", "host.example", "http"},
             Case{"203.0.113.5", "203.0.113.5", ""},      // no port
             Case{"203.0.113.5:", "203.0.113.5", ""},     // empty port
             Case{":27015", "", "27015"},                 // empty host
             Case{"2001:db8::1", "2001:db8::1", ""},      // IPv6 without brackets
             Case{"[2001:db8::1]", "[2001:db8::1]", ""},  // brackets without a port
             Case{"[2001:db8::1]x:1", "[2001:db8::1]x:1", ""},
             Case{"a[b]:1", "a[b]:1", ""},
             Case{"[a]:1]", "[a]:1]", ""},
         }) {
        auto hp = kv::ping::splitAddress(c.in);
        EXPECT_EQ(hp.host, c.host) << c.in;
        EXPECT_EQ(hp.port, c.port) << c.in;
    }
}

// Stands in for the ICMP step: it ignores the host, returns the fixed result and, given a counter,
// records each call. The counter is held by pointer, so it must outlive the returned function.
kv::ping::IcmpMeasure stub(kv::Result<std::int64_t> r, std::atomic<int>* calls = nullptr) {
    return [r, calls](const std::string&) {
        if (calls) ++*calls;
        return r;
    };
}

TEST(MeasureHostWithICMP, IcmpFirstThenTcpOnlyWithAPort) {
    std::atomic<int> calls{0};
    // The empty host is rejected before any measuring, which the untouched counter proves. In the
    // next check ICMP succeeds with 7, and that value is returned as it is although a port is
    // present.
    EXPECT_EQ(kv::ping::measureHostWithICMP("", "1", stub(7, &calls)).error().text(), "empty host");
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(kv::ping::measureHostWithICMP("198.51.100.1", "1", stub(7)).value(), 7);
    // A failed or zero ICMP result with no port to fall back on.
    EXPECT_EQ(kv::ping::measureHostWithICMP("198.51.100.1", "", stub(kv::fail("icmp unreachable")))
                  .error()
                  .text(),
              "unreachable");
    // Zero milliseconds counts as no measurement, so it ends like a failed ICMP attempt.
    EXPECT_EQ(kv::ping::measureHostWithICMP("198.51.100.1", "", stub(0)).error().text(),
              "unreachable");
}

TEST(CachedHostIP, LiteralsAndIPv6) {
    using IPv4 = kv::ping::IPv4;
    EXPECT_EQ(kv::ping::cachedHostIP("203.0.113.7").value(), (IPv4{203, 0, 113, 7}));
    // An IPv4-mapped IPv6 literal is reduced to its four IPv4 bytes, unlike the plain IPv6 literal
    // below, which has none to give.
    EXPECT_EQ(kv::ping::cachedHostIP("::ffff:198.51.100.4").value(), (IPv4{198, 51, 100, 4}));
    EXPECT_EQ(kv::ping::cachedHostIP("localhost").value(), (IPv4{127, 0, 0, 1}));
    // An IPv6 host is stored as "none" and stays so.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(kv::ping::cachedHostIP("2001:db8::7").error().text(), "no ipv4 address");
}

TEST(MeasureHosts, NothingToMeasure) {
    int calls = 0;
    auto count = [&](const std::string&, std::int64_t) { ++calls; };
    // Entries with an empty host are dropped even when they carry a port, so the callback must not
    // run for them.
    for (auto list : std::vector<std::vector<std::string>>{{}, {"", ""}, {":27015", ":1", ""}})
        kv::ping::MeasureHosts(kv::Context::background(), list, 48, count);
    // With an empty list, a null context, a zero limit and a null callback must all be harmless.
    kv::ping::MeasureHosts(nullptr, {}, 0, nullptr);
    EXPECT_EQ(calls, 0);
}

}  // namespace
