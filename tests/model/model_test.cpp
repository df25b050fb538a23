/*
 * Checks the display text and comparison rules of the server record, without any network. A table
 * sets the raw counters and compares both labels and the online flag; smaller tests cover negative
 * slots, region names and optional fields.
 */
#include <gtest/gtest.h>

#include "model/server.h"

namespace kv {
namespace {

struct LabelCase {
    std::int64_t status, ping, online, bots, max;
    const char* pingLabel;
    const char* playersLabel;
};

TEST(ServerLabels, Table) {
    const LabelCase cases[] = {
        {1, 0, 10, 0, 32, "\u2014", "10/32"},   {1, 1, 10, 0, 32, "\u2014", "10/32"},
        {1, 2, 14, 4, 32, "2 ms", "10(4)/32"},  {1, 37, 0, 0, 0, "37 ms", "0/0"},
        {0, 37, 3, 5, 10, "\u2014", "0(5)/10"}, {2, 50, 1, 0, 10, "\u2014", "1/10"},
        {-1, 50, -4, 0, 10, "\u2014", "0/10"},  {1, 1234, 64, 1, 64, "1234 ms", "63(1)/64"},
    };
    // Bots are taken off the online count, which stops at zero: 14 online with 4 bots gives
    // "10(4)/32", 3 with 5 gives "0(5)/10". A ping shows only with status 1 and from 2 ms up.
    for (const auto& c : cases) {
        Server s;
        s.Status = c.status;
        s.Ping = c.ping;
        s.OnlinePlayers = c.online;
        s.Bots = c.bots;
        s.MaxPlayers = c.max;
        SCOPED_TRACE(testing::Message() << "status " << c.status << " ping " << c.ping);
        EXPECT_EQ(s.PingLabel(), c.pingLabel);
        EXPECT_EQ(s.PlayersLabel(), c.playersLabel);
        EXPECT_EQ(s.IsOnline(), c.status == 1);
    }
}

TEST(ServerLabels, NegativeSlotsPrintWithSign) {
    Server s;
    s.MaxPlayers = -3;
    EXPECT_EQ(s.PlayersLabel(), "0/-3");
}

TEST(ServerRecords, RegionNameFallsBackToUpperCaseCode) {
    EXPECT_EQ(regionNameOrCode("", "de"), "DE");
    EXPECT_EQ(regionNameOrCode("Germany", "de"), "Germany");
    EXPECT_EQ(regionNameOrCode("", ""), "");
}

// A rank of 0 is a real value, so it must make two otherwise equal records differ.
TEST(ServerRecords, OptionalsDistinguishAbsentFromZero) {
    Server a, b;
    b.Rank = 0;
    EXPECT_FALSE(a.Rank.has_value());
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kv
