/*
 * Checks the one-line request that a second start sends to the running instance, and the key made
 * from a display name. The first test sends each id through showRequestLine and reads it back with
 * parseShowRequest, so both must agree on which ids may travel. The others feed parseShowRequest
 * and displayKey alone.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/instance.h"

namespace kv::platform {
namespace {

TEST(ShowRequest, StartupIdTravelsOnlyWhenItIsSafeToPassOn) {
    struct Case {
        std::string id;
        std::string line;  // what the second start sends
    };
    // One byte over the longest id that travels: 256 bytes go out whole, 257 are dropped rather
    // than cut.
    const std::string longId(257, 'a');
    const Case cases[] = {
        {"", "show\n"},
        {"xdotool-4711_TIME123456", "show xdotool-4711_TIME123456\n"},
        {std::string(256, 'b'), "show " + std::string(256, 'b') + "\n"},
        {longId, "show\n"},
        {"two words", "show\n"},
        {"line\nbreak", "show\n"},
        {"tab\tid", "show\n"},
        {"\xc3\xa9t\xc3\xa9", "show\n"},  // not ASCII
    };
    for (const auto& c : cases) {
        std::string line = showRequestLine(c.id);
        EXPECT_EQ(line, c.line) << c.id;
        // What the running instance reads back: the id when it was sent, else none.
        auto parsed = parseShowRequest(line.substr(0, line.size() - 1));
        ASSERT_TRUE(parsed.has_value()) << c.id;
        EXPECT_EQ(*parsed, c.line == "show\n" ? "" : c.id);
    }
}

TEST(ShowRequest, AnythingElseIsNoRequest) {
    for (const char* line : {"", "shown", "SHOW", "hide", " show", "show\n", "GET / HTTP/1.1"})
        EXPECT_EQ(parseShowRequest(line), std::nullopt) << line;
    // A show with an id that cannot be passed on still shows.
    EXPECT_EQ(parseShowRequest("show "), std::string());
    // The inner space costs the id, not the request: the result is an empty string, not nullopt.
    EXPECT_EQ(parseShowRequest("show a b"), std::string());
}

TEST(DisplayKey, OneNamePerDisplayAndNeverAPath) {
    struct Case {
        const char* display;
        const char* key;
    };
    // Screens of one display share a key, so ":1.0" and ":1.2" both give ":1".
    for (auto c : {Case{":0", ":0"}, Case{":1.0", ":1"}, Case{":1.2", ":1"},
                   Case{"localhost:10.0", "localhost:10"}, Case{"unix:3", ":3"},
                   Case{"unix:3.1", ":3"}, Case{"", "_"}, Case{"../../etc/x:0", ".._.._etc_x:0"},
                   Case{"..", "_"}, Case{"host name:0", "host_name:0"}}) {
        EXPECT_EQ(displayKey(c.display), c.key) << c.display;
    }
}

}  // namespace
}  // namespace kv::platform
