// Reading a stranger's JSON: the repair of bytes that are not UTF-8 and of lone surrogates,
// what still fails, the first value only, typed reads and cutting long texts.
#include "util/json_read.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace kv::jr {
namespace {

// Table-driven checks of a lenient JSON reader: rows pair raw input with the exact output wanted,
// and a failing row names its input. Bad bytes and lone surrogates must come out as the
// replacement character held here, one for each rejected byte or escape, while broken syntax must
// still give a discarded value. The typed getters run against one shared object, and the text of a
// thrown DecodeError is compared just like a returned value. Length limits count characters, not
// bytes, which the multi-byte rows bring out.
const std::string kFFFD = "\xEF\xBF\xBD";

TEST(JsonRead, ParseLenientRepairsTextAndStillFailsSyntax) {
    struct Case {
        std::string text;
        bool firstValueOnly;
        std::string want;  // the value as nlohmann writes it; empty: discarded
    };
    // The first row is pieced together from three literals because a raw string would keep \xFF as
    // four characters. Ordinary literals serve where real bytes are needed, raw ones where the
    // backslash itself must reach the parser. Bytes are rejected one by one: ED A0 80 gives three
    // replacement characters, not one.
    const Case cases[] = {
        {R"({"a":"x)"
         "\xFF"
         R"(y"})",
         false, R"({"a":"x)" + kFFFD + R"(y"})"},
        {"\"\xC0\xAF\"", false, "\"" + kFFFD + kFFFD + "\""},              // overlong
        {"\"\xED\xA0\x80\"", false, "\"" + kFFFD + kFFFD + kFFFD + "\""},  // raw surrogate
        {"\"\xF4\x90\x80\x80\"", false, "\"" + kFFFD + kFFFD + kFFFD + kFFFD + "\""},
        {"\"\xF4\x8F\xBF\xBF\"", false, "\"\xF4\x8F\xBF\xBF\""},  // U+10FFFF is fine
        {"\"\xE2\x82\"", false, "\"" + kFFFD + kFFFD + "\""},     // cut before the quote
        // Escaped surrogates: a pair is one character, a lone half is U+FFFD.
        {R"("\ud83d\ude00")", false, "\"\xF0\x9F\x98\x80\""},
        {R"("\ud83d")", false, "\"" + kFFFD + "\""},
        {R"("\ude00x")", false, "\"" + kFFFD + "x\""},
        {R"("\ud83dx\ude00")", false, "\"" + kFFFD + "x" + kFFFD + "\""},
        {R"("\ud83d\ud83d\ude00")", false, "\"" + kFFFD + "\xF0\x9F\x98\x80\""},
        {R"("\uD83D")", false, "\"" + kFFFD + "\""},  // upper-case hex
        // An escaped backslash followed by "ud800" is plain text, not an escape.
        {R"("\\ud800")", false, R"("\\ud800")"},
        {R"("\\\ud800")", false, R"("\\)" + kFFFD + "\""},
        {R"("a\u00e9\n")", false, "\"a\xC3\xA9\\n\""},
        // Still syntax errors.
        {"", false, ""},
        {"   ", false, ""},
        {R"({"a":})", false, ""},
        {R"("\ud83d)", false, ""},  // unterminated
        {R"("\u12")", false, ""},
        {"\"a\x01\"", false, ""},  // a raw control character
        {R"("\)", false, ""},
        {R"({"a":1} x)", false, ""},
        {R"({"a":1}{"b":2})", false, ""},
        // The first value only: what follows is ignored, whatever it is.
        {R"({"a":1} x)", true, R"({"a":1})"},
        {R"({"a":1}{"b":2})", true, R"({"a":1})"},
        {"[1]\xFF", true, "[1]"},
        {R"({"a":)", true, ""},
        {"", true, ""},
    };
    for (const auto& c : cases) {
        json v = parseLenient(c.text, c.firstValueOnly);
        // An empty want cannot be confused with a real value, since even an empty JSON string is
        // dumped as two quotes. By default dump throws on text that is not UTF-8, so a repair that
        // missed a byte fails here as well.
        EXPECT_EQ(v.is_discarded() ? "" : v.dump(), c.want)
            << testing::PrintToString(c.text) << (c.firstValueOnly ? " (first value)" : "");
    }
}

TEST(JsonRead, RepairTextLeavesCleanTextAlone) {
    const std::string clean[] = {
        "",        "plain", R"({"a":"\u00e9\ud83d\ude00\\ud800\""})", "\xC3\xA9\xF0\x9F\x98\x80",
        R"(\x \)",  // broken escapes are the parser's to judge
    };
    // The result is an optional that stays empty when nothing had to change, so a caller can go on
    // using its own text.
    for (const auto& s : clean)
        EXPECT_FALSE(repairText(s)) << testing::PrintToString(s);
    EXPECT_EQ(repairText("a\xFF\\udc00"), "a" + kFFFD + "\\ufffd");
}

TEST(JsonRead, DeepNestingNeitherCrashesNorRecursesAway) {
    // A hostile sender can nest as deep as it likes: the default limit refuses it early, and
    // even with the limit lifted, parsing and freeing must not use the stack for each level.
    constexpr std::size_t kDepth = 200000;
    // 200000 opening brackets and as many closing ones, 400000 bytes of valid JSON.
    std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
    std::string why;
    EXPECT_TRUE(parseLenient(deep, false, {}, &why).is_discarded());
    EXPECT_NE(why.find("nest"), std::string::npos) << why;

    // Each bracket pair is a level and also a value, so both limits are set, one above the 200000
    // that the text needs.
    ParseLimits lifted;
    lifted.maxDepth = kDepth + 1;
    lifted.maxValues = kDepth + 1;
    json v = parseLenient(deep, false, lifted);
    ASSERT_FALSE(v.is_discarded());
    EXPECT_TRUE(v.is_array());
    EXPECT_FALSE(parseLenient(deep, true, lifted).is_discarded());
    // Without closing brackets the error shows only at the end of the input, with all 200000
    // levels still open, so the failure path is tried at full depth too.
    EXPECT_TRUE(parseLenient(std::string(kDepth, '['), false, lifted).is_discarded());
}

TEST(JsonRead, TypedReads) {
    // "over" is one past the largest signed 64-bit number; the parser keeps it as an unsigned
    // integer, so i64 has to check the range itself. "whole" stays a floating-point value, which
    // is why i64 refuses it although 2.0 has no fraction.
    const json o = json::parse(R"({
        "s": "text", "n": 42, "neg": -7, "f": 1.5, "whole": 2.0, "b": true, "nul": null,
        "max": 9223372036854775807, "min": -9223372036854775808, "over": 9223372036854775808,
        "list": ["a", null, "b"], "mixed": ["a", 1], "obj": {}})");
    struct Case {
        const char* name;
        // Wrapping the call puts getters of different result types in one table and delays the
        // call until the loop's try block, where a throw can be caught.
        std::function<std::string()> read;
        std::string want;  // or the DecodeError's text
    };
    // std::to_string gives doubles six decimals, hence "42.000000", and turns a bool into an int
    // first, hence "1".
    auto num = [](auto v) { return std::to_string(v); };
    // The "|" added to the missing and null strings shows that the getter returned an empty text,
    // as opposed to got never having been assigned.
    const Case cases[] = {
        {"str", [&] { return str(o, "s"); }, "text"},
        {"str missing", [&] { return str(o, "none") + "|"; }, "|"},
        {"str null", [&] { return str(o, "nul") + "|"; }, "|"},
        {"str of a number", [&] { return str(o, "n"); },
         R"(json: cannot decode number into string field "n")"},
        {"i64", [&] { return num(i64(o, "n")); }, "42"},
        {"i64 negative", [&] { return num(i64(o, "neg")); }, "-7"},
        {"i64 max", [&] { return num(i64(o, "max")); }, "9223372036854775807"},
        {"i64 min", [&] { return num(i64(o, "min")); }, "-9223372036854775808"},
        {"i64 past 64 bits", [&] { return num(i64(o, "over")); },
         R"(json: number 9223372036854775808 overflows integer field "over")"},
        {"i64 of a fraction", [&] { return num(i64(o, "f")); },
         R"(json: cannot decode number into integer field "f")"},
        {"i64 of a whole float", [&] { return num(i64(o, "whole")); },
         R"(json: cannot decode number into integer field "whole")"},
        {"i64 of a string", [&] { return num(i64(o, "s")); },
         R"(json: cannot decode string into integer field "s")"},
        {"i64 missing", [&] { return num(i64(o, "none")); }, "0"},
        {"optI64 missing", [&] { return optI64(o, "nul") ? "set" : "none"; }, "none"},
        {"optI64", [&] { return num(*optI64(o, "neg")); }, "-7"},
        {"number of an integer", [&] { return num(number(o, "n")); }, "42.000000"},
        {"number of a boolean", [&] { return num(number(o, "b")); },
         R"(json: cannot decode boolean into number field "b")"},
        {"optNumber missing", [&] { return optNumber(o, "none") ? "set" : "none"; }, "none"},
        {"optNumber of a string", [&] { return num(*optNumber(o, "s")); },
         R"(json: cannot decode string into number field "s")"},
        {"boolean", [&] { return num(boolean(o, "b")); }, "1"},
        {"boolean missing", [&] { return num(boolean(o, "none")); }, "0"},
        {"boolean of a number", [&] { return num(boolean(o, "n")); },
         R"(json: cannot decode number into boolean field "n")"},
        {"strings, null as empty",
         [&] {
             std::string out;
             // The brackets make the null element visible: it keeps its place in the list as an
             // empty string and is not skipped.
             for (const auto& s : strings(o, "list"))
                 out += "<" + s + ">";
             return out;
         },
         "<a><><b>"},
        {"strings with a number", [&] { return num(strings(o, "mixed").size()); },
         R"(json: cannot decode number into string field "mixed")"},
        {"strings of an object", [&] { return num(strings(o, "obj").size()); },
         R"(json: cannot decode object into array field "obj")"},
        {"array missing", [&] { return num(array(o, "none").size()); }, "0"},
        {"object of null", [&] { return num(object(o["nul"], "x").size()); }, "0"},
        {"object of an array", [&] { return num(object(o["list"], "record").size()); },
         R"(json: cannot decode array into object field "record")"},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            // Only DecodeError is turned into text; an exception of another type leaves the loop
            // and fails the test.
            got = c.read();
        } catch (const DecodeError& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.want) << c.name;
    }
}

TEST(JsonRead, TextsAreCutAtACharacterBoundary) {
    const std::string e = "\xC3\xA9", smile = "\xF0\x9F\x98\x80", dots = "\xE2\x80\xA6";
    struct Case {
        std::string in;
        std::size_t max;
        std::string want;
    };
    // The ellipsis counts as one of the permitted characters: "abcd" at 3 keeps two letters and
    // the dots, "ab" at 1 keeps only the dots, and a limit of 0 leaves no room even for those.
    const Case cases[] = {
        {"abc", 3, "abc"},
        {"abcd", 3, "ab" + dots},
        {"abc", 0, ""},
        {"a", 1, "a"},
        {"ab", 1, dots},
        {e + e + e, 3, e + e + e},  // six bytes, three characters: not cut
        {e + e + e + e, 3, e + e + dots},
        {smile + smile, 2, smile + smile},
        {smile + smile + "x", 2, smile + dots},
        {"", 5, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(capText(c.in, c.max), c.want) << c.in << " " << c.max;
        // A list of pairs that start with a string becomes an object, so text must give the same
        // cut through a field as capText does directly.
        json o = {{"t", c.in}};
        EXPECT_EQ(text(o, "t", c.max), c.want) << c.in << " " << c.max;
    }
    EXPECT_EQ(text(json::object(), "t", 5), "");
    // A missing field reads as empty, but one of the wrong type throws.
    EXPECT_THROW(text(json{{"t", 1}}, "t", 5), DecodeError);
}

}  // namespace
}  // namespace kv::jr
