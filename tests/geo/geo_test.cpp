#include <gtest/gtest.h>

#include <cmath>

#include "geo/geo.h"
#include "support/sim_process.h"

namespace kv::geo {
namespace {

TEST(Geo, Distances) {
    EXPECT_EQ(DistanceKm(52.52, 13.405, 52.52, 13.405), 0.0);
    EXPECT_EQ(DistanceKm(0, 13.4, 48.85, 2.35), std::nullopt);
    EXPECT_EQ(DistanceKm(52.52, 13.405, 48.8566, 0), std::nullopt);
    auto berlinParis = DistanceKm(52.52, 13.405, 48.8566, 2.3522);
    ASSERT_TRUE(berlinParis);
    EXPECT_NEAR(*berlinParis, 877.46, 0.01);
    EXPECT_EQ(*berlinParis, std::round(*berlinParis * 100) / 100);  // two decimals
}

TEST(Geo, Coordinates) {
    EXPECT_EQ(parseCoord(" 52.5 "), 52.5);
    EXPECT_EQ(parseCoord("-3e1"), -30.0);
    for (const char* bad : {"", " ", "abc", "1.2.3", "0x10", "inf", "nan", "5,5"})
        EXPECT_EQ(parseCoord(bad), std::nullopt) << bad;
}

TEST(Geo, LookupAgainstTheSimulator) {
    kvtest::SimProcess sim({"--servers", "1", "--geo", "52.52,13.405"});
    auto pos = LookupUserCoordinates(sim.base() + "/");
    ASSERT_TRUE(pos);
    EXPECT_EQ(pos->lat, 52.52);
    EXPECT_EQ(pos->lon, 13.405);

    struct Case {
        const char* fault;
        bool found;
    };
    const Case cases[] = {
        {"body=%7B%22loc%22%3A%22%20%2010.5%20%2C%20-20.25%20%22%7D", true},  // spaces around
        {"body=%7B%22loc%22%3A%2210.5%22%7D", false},                         // one part
        {"body=%7B%22loc%22%3A%221%2C2%2C3%22%7D", false},                    // three parts
        {"body=%7B%22loc%22%3A%220%2C13.4%22%7D", false},                     // a zero
        {"body=%7B%7D", false},                                               // no loc
        {"body=not%20json", false},
        // A flat answer with a little nesting beside it reads; more nesting than any answer of
        // this kind has is refused as a whole.
        {"body=%7B%22loc%22%3A%2210.5%2C20.25%22%2C%22x%22%3A%5B%5B1%5D%5D%7D", true},
        {"body=%7B%22loc%22%3A%2210.5%2C20.25%22%2C%22x%22%3A%5B%5B%5B%5B1%5D%5D%5D%5D%7D", false},
        {"status=500", false},
        // A valid answer after 6 s: the 5-second limit gives up first.
        {"delay_ms=6000", false},
    };
    for (const auto& c : cases) {
        sim.get(std::string("/_sim/fault?target=geo&") + c.fault);
        EXPECT_EQ(LookupUserCoordinates(sim.base()).has_value(), c.found) << c.fault;
    }
    EXPECT_EQ(LookupUserCoordinates("http://127.0.0.1:1"), std::nullopt);  // nobody listens
}

}  // namespace
}  // namespace kv::geo
