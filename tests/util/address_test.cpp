// Server addresses as text: the strict host/port check that stands between a stranger's
// address and a launched link, and IP literals in their usual form.
#include "util/address.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace kv {
namespace {

using Kind = ServerAddress::Kind;

// Pins down parseServerAddress, canonicalIp, formatIPv6 and parseIPv6 with tables of literal cases
// and a random round trip. The first two tests mark the border of the address parser from both
// sides, often with neighbouring inputs: port 65535 passes and 65536 fails, a name of 253
// characters passes and one of 254 fails. The last two cover the usual written form of IP
// literals, first by fixed examples, then by formatting generated addresses and parsing them back.
TEST(ServerAddress, RefusesHostileText) {
    // Held as std::string so that a text can contain a zero byte: the entry built with length 6 is
    // "host", the zero and "x", where a plain literal would end after "host". Several entries
    // differ by little from accepted ones in the next test: "::1:27015" fails but "::1:2701" is an
    // address, and "1.2.3" fails but "1a.2.3.4" is a name.
    const std::string hostile[] = {
        // The unspecified addresses name no server.
        "0.0.0.0",
        "0.0.0.0:27018",
        "[::]:27017",
        "::",
        "[0:0::0]",
        "::ffff:0.0.0.0",
        "",
        " ",
        " 1.2.3.4",
        "1.2.3.4 ",
        "1.2.3.4\n",
        "a b",
        std::string("host\0x", 6),
        "host/path",
        "1.2.3.4:27015/",
        "host?x=1",
        "host#x",
        "ho%73t",
        "user@host",
        "host;rm",
        "host'x",
        "host\"x",
        "host`x",
        "host\\x",
        "steam://connect/1.2.3.4",
        "h\xC3\xB3st",  // another script
        "xn--h\xC3\xB3st",
        "-host",  // would read as a switch of the program that gets the link
        "-1.2.3.4",
        ".host",
        "host:0",
        "host:65536",
        "host:99999",
        "host:123456",
        "host:",
        ":27015",
        "host:+1",
        "host:-1",
        "host:1e3",
        "host:0x10",
        "host: 1",
        "host:27015:1",
        // Numbers that are not a valid IPv4 literal are no name either.
        "01.2.3.4",
        "1.2.3.256",
        "1.2.3",
        "1.2.3.4.5",
        "1234",
        "999.1.1.1:27015",
        // IPv6.
        "[::1",
        "[::1]x",
        "[::1]:",
        "[::1]:0",
        "[::1]:65536",
        "[::1]]",
        "[]",
        "[1.2.3.4]",
        "[host]",
        "[[::1]]",
        "::1:27015",  // five hex digits: no port on a bare literal
        "fe80::1%eth0",
        "[fe80::1%25eth0]",
        "1::2::3",
        ":::",
        ":1::",
        "1:2:3:4:5:6:7:8:9",
        "1:2:3:4:5:6:7:8:",
        "1:2:3:4:5:6:7:8::",
        "::1:2:3:4:5:6:7:8",
        "1:2:3:4:5:6:7",
        "12345::",
        "g::1",
        "1:2:3:4:5:6:7:1.2.3.4",
        "::1.2.3.4:5",
        "::ffff:1.2.3.04",
        std::string(254, 'a'),
        std::string(40, ':'),
        "0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:1",
    };
    // PrintToString quotes and escapes the text, so blanks, line ends and zero bytes can be seen
    // in a failure message.
    for (const auto& text : hostile)
        EXPECT_FALSE(parseServerAddress(text)) << testing::PrintToString(text);
}

TEST(ServerAddress, SplitsValidAddresses) {
    // The expected parts are text as it was written: the host keeps its letter case and a trailing
    // dot but loses its brackets, and the port stays a string. No port is nullopt, not an empty
    // string. bracketed is needed because "[::1]" and "::1" give the same host.
    struct Case {
        std::string text;
        Kind kind;
        std::string host;
        std::optional<std::string> port;
        bool bracketed = false;
    };
    const Case cases[] = {
        {"1.2.3.4", Kind::ipv4, "1.2.3.4", std::nullopt},
        {"1.2.3.4:27015", Kind::ipv4, "1.2.3.4", "27015"},
        {"0.0.0.1:1", Kind::ipv4, "0.0.0.1", "1"},
        {"255.255.255.255:65535", Kind::ipv4, "255.255.255.255", "65535"},
        {"example.com:27015", Kind::name, "example.com", "27015"},
        {"Play-EU.example.com.", Kind::name, "Play-EU.example.com.", std::nullopt},
        {"localhost", Kind::name, "localhost", std::nullopt},
        {"1a.2.3.4", Kind::name, "1a.2.3.4", std::nullopt},
        {std::string(253, 'a'), Kind::name, std::string(253, 'a'), std::nullopt},
        {"[::1]:27015", Kind::ipv6, "::1", "27015", true},
        {"[::1]", Kind::ipv6, "::1", std::nullopt, true},
        {"[2001:DB8::1]:1", Kind::ipv6, "2001:DB8::1", "1", true},
        {"::1", Kind::ipv6, "::1", std::nullopt},
        {"::2", Kind::ipv6, "::2", std::nullopt},
        {"::1:2701", Kind::ipv6, "::1:2701", std::nullopt},  // a group, not a port
        {"2001:db8::", Kind::ipv6, "2001:db8::", std::nullopt},
        {"1:2:3:4:5:6:7::", Kind::ipv6, "1:2:3:4:5:6:7::", std::nullopt},
        {"::ffff:1.2.3.4", Kind::ipv6, "::ffff:1.2.3.4", std::nullopt},
        {"[1:2:3:4:5:6:1.2.3.4]:9", Kind::ipv6, "1:2:3:4:5:6:1.2.3.4", "9", true},
        {"[ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255]", Kind::ipv6,
         "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", std::nullopt, true},
    };
    for (const auto& c : cases) {
        auto a = parseServerAddress(c.text);
        // ASSERT leaves the test here, since the lines below dereference the result.
        ASSERT_TRUE(a) << c.text;
        EXPECT_EQ(a->kind, c.kind) << c.text;
        EXPECT_EQ(a->host, c.host) << c.text;
        EXPECT_EQ(a->port, c.port) << c.text;
        EXPECT_EQ(a->bracketed, c.bracketed) << c.text;
    }
}

TEST(IpLiterals, UsualForm) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"1.2.3.4", "1.2.3.4"},
        {"0.0.0.0", "0.0.0.0"},
        {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        {"1:0:0:1:0:0:0:1", "1:0:0:1::1"},       // the longest run of zeros
        {"1:0:0:1:1:0:0:1", "1::1:1:0:0:1"},     // the first of equal runs
        {"1:0:1:1:1:1:1:1", "1:0:1:1:1:1:1:1"},  // one zero group stays
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"0:0:0:0:0:0:0:1", "::1"},
        {"::ffff:7f00:1", "127.0.0.1"},  // IPv4-mapped
        {"0:0:0:0:0:ffff:1.2.3.4", "1.2.3.4"},
        {"::1.2.3.4", "::102:304"},  // compatible, not mapped
        {"localhost", std::nullopt},
        {"010.1.1.1", std::nullopt},
        {"1.2.3.4:5", std::nullopt},
        {"[::1]", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(canonicalIp(text), want) << text;
}

TEST(IpLiterals, FormattedIPv6ReadsBack) {
    // Random addresses with many zero groups, so every shape of "::" comes up.
    std::mt19937 rng(20);
    // The generator has a fixed seed, so each run checks the same addresses and a failure can be
    // repeated.
    for (int i = 0; i < 20000; ++i) {
        // Starts as all zeros; about two groups in three are left that way, which yields zero runs
        // of varied length and place.
        std::array<std::uint8_t, 16> ip{};
        for (int g = 0; g < 8; ++g)
            if (rng() % 3 == 0) {
                // The high byte is filled in only about a third of the chosen groups. The rest
                // stay below 0x100, so groups with leading zeros to drop, such as 002a written as
                // 2a, come up often.
                ip[2 * g] = static_cast<std::uint8_t>(rng() % 3 == 0 ? rng() : 0);
                ip[2 * g + 1] = static_cast<std::uint8_t>(rng());
            }
        std::string text = formatIPv6(ip);
        if (text.find('.') != std::string::npos) continue;  // IPv4-mapped, written as IPv4
        auto back = parseIPv6(text);
        // Stops at the first text that does not parse, before back is dereferenced.
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, ip) << text;
        // Reading back the same bytes is not enough, as a longer spelling would do that too. The
        // text must also be a fixed point of canonicalIp, so both functions have to agree on one
        // form.
        EXPECT_EQ(canonicalIp(text), text);
    }
}

}  // namespace
}  // namespace kv
