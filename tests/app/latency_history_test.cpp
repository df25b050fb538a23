// The latency history of a session: each address's ring of values, the bound on addresses,
// and the figures the page shows.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/latency_history.h"

namespace kv {
namespace {

using V = std::vector<std::int64_t>;

TEST(LatencyHistory, KeepsTheLastValuesOfEachAddressInOrder) {
    LatencyHistory h;
    for (int i = 1; i <= 75; ++i)
        h.record("127.0.0.1:27015", 100 + i);
    h.record("127.0.0.2:27015", 1);  // below 2 ms: no measurement
    h.record("127.0.0.2:27015", 0);
    h.record("127.0.0.3:27015", 100000);
    h.record("", 40);
    V want;
    for (int i = 16; i <= 75; ++i)
        want.push_back(100 + i);
    EXPECT_EQ(h.values("127.0.0.1:27015"), want);
    EXPECT_TRUE(h.values("127.0.0.2:27015").empty());
    EXPECT_EQ(h.values("127.0.0.3:27015"), V{65535});
    EXPECT_EQ(h.size(), 2u);
}

TEST(LatencyHistory, PastItsBoundTheFirstAddressGivesWay) {
    LatencyHistory h(3);
    // Short addresses live inside the string itself: a slot that moved would show it.
    for (const char* a : {"a:1", "b:1", "c:1"})
        h.record(a, 10);
    h.record("a:1", 11);
    h.record("d:1", 20);  // a came first: it goes, however recent its last value
    EXPECT_TRUE(h.values("a:1").empty());
    EXPECT_EQ(h.values("d:1"), V{20});
    h.record("e:1", 30);
    EXPECT_TRUE(h.values("b:1").empty());
    EXPECT_EQ(h.values("c:1"), V{10});
    EXPECT_EQ(h.values("e:1"), V{30});
    EXPECT_EQ(h.size(), 3u);
    // Many more: still three, each findable.
    for (int i = 0; i < 1000; ++i)
        h.record("x" + std::to_string(i), 5 + i % 7);
    EXPECT_EQ(h.size(), 3u);
    for (int i : {997, 998, 999})
        EXPECT_EQ(h.values("x" + std::to_string(i)), V{5 + i % 7}) << i;
    EXPECT_TRUE(h.values("x996").empty());

    // A bound of many addresses, churned five times over: each of the last ones is found with
    // its own value, every earlier one is gone (addresses that give way leave no hole in the
    // index that hides another).
    LatencyHistory many(1000);
    for (int i = 0; i < 5000; ++i)
        many.record("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":27015",
                    2 + i % 1000);
    EXPECT_EQ(many.size(), 1000u);
    int found = 0, gone = 0;
    for (int i = 0; i < 5000; ++i) {
        auto v = many.values("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) +
                             ":27015");
        if (i >= 4000)
            found += v == V{2 + i % 1000};
        else
            gone += v.empty();
    }
    EXPECT_EQ(found, 1000);
    EXPECT_EQ(gone, 4000);
}

TEST(LatencyHistory, Summaries) {
    struct Case {
        V values;
        std::int64_t min, median, max;
        double jitter;
        const char* steadiness;
    };
    const Case cases[] = {
        {{}, 0, 0, 0, 0, ""},
        {{40}, 40, 40, 40, 0, ""},
        {{40, 44}, 40, 42, 44, 4, ""},
        {{40, 80, 40, 80}, 40, 60, 80, 40, ""},              // four: too few to judge
        {{40, 41, 40, 42, 41}, 40, 41, 42, 1.25, "stable"},  // a wobble of a millisecond
        {{10, 20, 10, 20, 10}, 10, 10, 20, 10, "jittery"},   // above 5 ms and a tenth
        // A far server: 8 ms of spread is under a tenth of 200.
        {{200, 208, 200, 208, 200, 208}, 200, 204, 208, 8, "stable"},
        {{200, 240, 200, 240, 200}, 200, 200, 240, 40, "jittery"},
    };
    for (const auto& c : cases) {
        auto s = summarizeLatencies(c.values);
        SCOPED_TRACE(::testing::PrintToString(c.values));
        EXPECT_EQ(s.values, c.values);
        EXPECT_EQ(s.min, c.min);
        EXPECT_EQ(s.median, c.median);
        EXPECT_EQ(s.max, c.max);
        EXPECT_DOUBLE_EQ(s.jitter, c.jitter);
        EXPECT_EQ(s.steadiness, c.steadiness);
    }
    auto j = nlohmann::json::parse(latencySummaryJSON(summarizeLatencies({40, 41, 40})));
    EXPECT_EQ(
        j,
        nlohmann::json::parse(
            R"({"values":[40,41,40],"min":40,"median":40,"max":41,"jitter":1.0,"steadiness":""})"));
}

}  // namespace
}  // namespace kv
