// The streaming JSON writer: escaping, the repair of text that is not UTF-8, numbers that read
// back to the same value, and separators at every depth. nlohmann-json, a parser of its own,
// is the judge of what was written.
#include "util/json_writer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "util/json_read.h"

namespace kv {
namespace {

using nlohmann::json;

std::string written(std::string_view s) {
    std::string out;
    JsonWriter::appendString(out, s);
    return out;
}

TEST(JsonWriter, EscapesAndRepairsStrings) {
    const std::string kFFFD = "\xEF\xBF\xBD";
    struct Case {
        std::string in, want;  // want without the quotes
    };
    const Case cases[] = {
        {"", ""},
        {"plain / text", "plain / text"},
        {"\"q\" \\b", R"(\"q\" \\b)"},
        {"\n\r\t\b\f", R"(\n\r\t\b\f)"},
        {std::string("\x00\x01\x1f", 3), R"(\u0000\u0001\u001f)"},
        {"\x7f", "\x7f"},  // DEL is no control character to JSON
        // Valid UTF-8 at each length and at the edges of the ranges is kept as it is.
        {"\xC2\x80 \xDF\xBF", "\xC2\x80 \xDF\xBF"},
        {"\xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF",
         "\xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF"},
        {"\xF0\x90\x80\x80 \xF4\x8F\xBF\xBF", "\xF0\x90\x80\x80 \xF4\x8F\xBF\xBF"},
        // Each byte that does not belong to a valid sequence becomes one U+FFFD.
        {"a\x80z", "a" + kFFFD + "z"},
        {"\xC0\xAF", kFFFD + kFFFD},                          // overlong '/'
        {"\xC1\xBF", kFFFD + kFFFD},                          // overlong
        {"\xE0\x80\xAF", kFFFD + kFFFD + kFFFD},              // overlong, three bytes
        {"\xF0\x80\x80\xAF", kFFFD + kFFFD + kFFFD + kFFFD},  // overlong, four bytes
        {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD},              // a UTF-16 surrogate
        {"\xED\xBF\xBF", kFFFD + kFFFD + kFFFD},              // the last surrogate
        {"\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},  // beyond U+10FFFF
        {"\xF5\x80\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
        {"\xFE\xFF", kFFFD + kFFFD},
        {"x\xE2\x82", "x" + kFFFD + kFFFD},            // cut at the end
        {"\xE2\x82x", kFFFD + kFFFD + "x"},            // cut in the middle
        {"\xE2\x82\xAC\xAC", "\xE2\x82\xAC" + kFFFD},  // one continuation too many
        {"\xC3\"", kFFFD + "\\\""},                    // a lead byte never swallows a quote
    };
    for (const auto& c : cases) {
        std::string got = written(c.in);
        EXPECT_EQ(got, "\"" + c.want + "\"") << testing::PrintToString(c.in);
        EXPECT_FALSE(json::parse(got, nullptr, false).is_discarded()) << got;
    }
}

TEST(JsonWriter, SpecialBytesAtEveryPlaceOfTheFastPath) {
    // The plain-ASCII run is scanned 16 bytes at a time: a byte needing attention must be seen
    // wherever it falls in a block, and the tail after the last whole block too.
    const std::pair<std::string, std::string> specials[] = {
        {"\"", "\\\""},      {"\\", "\\\\"},           {"\x01", "\\u0001"},
        {"\x1f", "\\u001f"}, {"\xC3\xA9", "\xC3\xA9"}, {"\xFF", "\xEF\xBF\xBD"},
        {"\x20", " "}};
    for (const auto& [raw, escaped] : specials)
        for (std::size_t before = 0; before < 40; ++before)
            for (std::size_t after : {0, 1, 15, 16, 17}) {
                std::string in = std::string(before, 'a') + raw + std::string(after, 'b');
                EXPECT_EQ(written(in), "\"" + std::string(before, 'a') + escaped +
                                           std::string(after, 'b') + "\"")
                    << before << " " << after << " " << testing::PrintToString(raw);
            }
}

TEST(JsonWriter, AnyBytesGiveValidJsonThatAgreesWithTheReadersRepair) {
    // Random bytes, mostly from the ranges where UTF-8 goes wrong. What the writer makes of them
    // must parse, and match what the reader's repair makes of the same bytes.
    std::mt19937 rng(20);
    const unsigned char pool[] = {'a',  ' ',  0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1,
                                  0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
    for (int round = 0; round < 20000; ++round) {
        std::string in(1 + rng() % 12, ' ');
        for (auto& ch : in)
            ch = static_cast<char>(pool[rng() % sizeof pool]);
        std::string out = written(in);
        json parsed = json::parse(out, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << testing::PrintToString(in);
        EXPECT_EQ(parsed.get<std::string>(), jr::repairText(in).value_or(in))
            << testing::PrintToString(in);
    }
}

TEST(JsonWriter, Numbers) {
    struct Case {
        double v;
        const char* want;
    };
    const Case doubles[] = {
        {0, "0"},
        {-0.0, "0"},
        {1.5, "1.5"},
        {-12.34, "-12.34"},
        {0.07, "0.07"},  // 7.000000000000001 hundredths, still written as two decimals
        {-0.01, "-0.01"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e-7, "1e-07"},
        {123456789012.5, "123456789012.5"},
        {1e300, "1e+300"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : doubles) {
        std::string out;
        JsonWriter::appendDouble(out, c.v);
        EXPECT_EQ(out, c.want) << c.v;
    }
    const std::pair<std::int64_t, const char*> ints[] = {
        {0, "0"},
        {-1, "-1"},
        {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
    };
    for (const auto& [v, want] : ints) {
        std::string out;
        JsonWriter::appendInt(out, v);
        EXPECT_EQ(out, want);
    }
}

TEST(JsonWriter, DoublesReadBackToTheSameValue) {
    // Any bit pattern, and the two-decimal values the short path takes, over its whole range.
    std::mt19937_64 rng(20);
    for (int i = 0; i < 20000; ++i) {
        double v = std::bit_cast<double>(rng());
        if (i % 2)
            v = static_cast<double>(static_cast<std::int64_t>(rng() % 2000000000000000) -
                                    1000000000000000) /
                100;
        if (!std::isfinite(v)) continue;
        std::string out;
        JsonWriter::appendDouble(out, v);
        ASSERT_LE(out.size(), JsonWriter::kMaxDouble);
        EXPECT_EQ(json::parse(out).get<double>(), v) << out;
    }
}

TEST(JsonWriter, SeparatesValuesAtEveryDepth) {
    JsonWriter w;
    w.beginObject()
        .field("s", "x")
        .key("list")
        .beginArray()
        .value(1)
        .beginObject()
        .key("n")
        .null()
        .endObject()
        .beginArray()
        .endArray()
        .raw(R"({"r":1})")
        .rawWith([](std::string& out) { out += "true"; })
        .value(false)
        .value(std::int64_t{-2})
        .value(0.5)
        .endArray()
        .key("empty")
        .beginObject()
        .endObject()
        .field("k\"ey", std::string("v"))
        .endObject();
    EXPECT_EQ(
        w.str(),
        R"({"s":"x","list":[1,{"n":null},[],{"r":1},true,false,-2,0.5],"empty":{},"k\"ey":"v"})");
    EXPECT_FALSE(json::parse(w.str(), nullptr, false).is_discarded());

    JsonWriter top;
    top.beginArray().endArray();
    EXPECT_EQ(top.take(), "[]");
}

}  // namespace
}  // namespace kv
