// The page protocol every window host speaks: messages from the page, the scripts that push
// events and settle calls, and the in-order hand-off to the UI thread.
#include "platform/page_protocol.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace page = kv::platform::page;
using Kind = page::Message::Kind;
using nlohmann::json;

namespace {

// The single JSON argument of a script "<prefix>(<json>)", parsed: what the page's runtime gets.
json argumentOf(const std::string& script, std::string_view prefix) {
    // EXPECT only records a failure and runs on, so the same conditions are tested again below
    // before substr relies on them. The null returned then fails the caller's comparison too.
    EXPECT_TRUE(script.starts_with(prefix)) << script;
    EXPECT_TRUE(script.ends_with(")")) << script;
    if (!script.starts_with(prefix) || !script.ends_with(")")) return nullptr;
    // Skips the prefix and its opening bracket and drops the closing one. For "korvane.__push({})"
    // that is 18 - 14 - 2 = 2 characters from position 15, "{}".
    return json::parse(script.substr(prefix.size() + 1, script.size() - prefix.size() - 2));
}

}  // namespace

TEST(PageMessage, ReadsCommandsAndCalls) {
    struct Case {
        std::string text;
        Kind kind;
        // A case that leaves these out expects the parser to leave them at 0 and empty.
        std::int64_t id = 0;
        std::string name, args;
    };
    // An unknown word in quotes is Other, not Malformed. The args of a call are JSON text inside a
    // string, and missing or empty args become "[]", so a call has an array to parse either way.
    // An id may be written 3.0 as long as its value is whole. 4294967297 is 2^32 + 1, which a
    // 32-bit id would turn into 1.
    const Case cases[] = {
        {R"("ready")", Kind::Ready},
        {R"("drag")", Kind::Drag},
        {R"("fullscreen")", Kind::Other},
        {R"({"uncover":3})", Kind::Uncover, 3},
        {R"({"uncover":4294967297})", Kind::Uncover, 4294967297},
        // Not a cover number: no cover may go for it, and it is no call either.
        {R"({"uncover":0})", Kind::Malformed},
        {R"({"uncover":1.5,"id":1,"name":"Quit"})", Kind::Malformed},
        {R"({"uncover":"2"})", Kind::Malformed},
        {R"({"id":7,"name":"GetUIState","args":"[1,\"a\"]"})", Kind::Call, 7, "GetUIState",
         R"([1,"a"])"},
        {R"({"id":1,"name":"Quit"})", Kind::Call, 1, "Quit", "[]"},
        {R"({"id":2,"name":"Quit","args":""})", Kind::Call, 2, "Quit", "[]"},
        {R"({"id":3.0,"name":"Quit","args":"[]","extra":true})", Kind::Call, 3, "Quit", "[]"},
        // Past 2^31: the id the answer carries must be the one the page sent.
        {R"({"id":4294967297,"name":"Quit"})", Kind::Call, 4294967297, "Quit", "[]"},
    };
    for (const auto& c : cases) {
        page::Message m = page::parseMessage(c.text);
        EXPECT_EQ(m.kind, c.kind) << c.text;
        EXPECT_EQ(m.id, c.id) << c.text;
        EXPECT_EQ(m.name, c.name) << c.text;
        EXPECT_EQ(m.args, c.args) << c.text;
    }
}

TEST(PageMessage, RefusesMalformedCalls) {
    // An id must be a whole number from 1 up that a double holds exactly; 9007199254740993 is 2^53
    // + 1 and would round to 2^53. A name must be a string with something in it, and args, when
    // given, a string rather than an array.
    const std::string cases[] = {
        "",
        "not json",
        R"({"id":1,"name":"Quit")",  // cut short
        "null",
        "42",
        R"(["Quit"])",
        R"({"name":"Quit"})",
        R"({"id":null,"name":"Quit"})",
        R"({"id":"1","name":"Quit"})",
        R"({"id":0,"name":"Quit"})",
        R"({"id":-3,"name":"Quit"})",
        R"({"id":1.5,"name":"Quit"})",
        R"({"id":9007199254740993,"name":"Quit"})",  // beyond exact doubles
        R"({"id":1e300,"name":"Quit"})",
        R"({"id":1})",
        R"({"id":1,"name":""})",
        R"({"id":1,"name":5})",
        R"({"id":1,"name":"Quit","args":[1]})",
    };
    for (const auto& text : cases) {
        page::Message m = page::parseMessage(text);
        EXPECT_EQ(m.kind, Kind::Malformed) << text;
        // The id stays 0 even where the text held a usable one, as in the case with an empty name.
        // Since 0 is refused as a call id, it cannot be mistaken for a real call.
        EXPECT_EQ(m.id, 0) << text;
    }
}

TEST(PageScripts, PushCarriesEventAndPayloadAsOneJsonArgument) {
    std::string name = "Gr\xC3\xBCn \"A\" \xF0\x9F\x8E\xAE";
    std::string payload = json{{"rows", {{{"name", name}}}}, {"n", 2}}.dump();
    std::string script = page::pushScript("servers-updated", payload);
    // One-byte characters only: the engine keeps the script in Latin-1.
    for (unsigned char c : script)
        ASSERT_LT(c, 0x80) << script;
    json arg = argumentOf(script, "korvane.__push");
    EXPECT_EQ(arg["event"], "servers-updated");
    EXPECT_EQ(arg["payload"]["rows"][0]["name"], name);
    EXPECT_EQ(arg["payload"]["n"], 2);

    // The quote and brackets in the event name must come back as part of one string. An empty
    // payload leaves the payload key out altogether.
    json bare = argumentOf(page::pushScript("focus\"});alert(1);//", ""), "korvane.__push");
    EXPECT_EQ(bare, json({{"event", "focus\"});alert(1);//"}}));
}

TEST(PageScripts, SettleAnswersResultsAndErrors) {
    // The result is already JSON and goes in as it is, while the error text further down is plain
    // and has to be quoted, control characters included.
    json result =
        argumentOf(page::settleResultScript(12, R"({"ok":"\u00e9"})"), "korvane.__settle");
    EXPECT_EQ(result, json({{"id", 12}, {"result", {{"ok", "\u00e9"}}}}));

    // No result: the page's promise resolves with null.
    EXPECT_EQ(argumentOf(page::settleResultScript(13, ""), "korvane.__settle"), json({{"id", 13}}));

    // This id is 2^53 - 1, the top of the range in which a double holds every whole number; it
    // must reach the script digit for digit.
    json error = argumentOf(page::settleErrorScript(9007199254740991, "bad \"server\"\n\x01"),
                            "korvane.__settle");
    EXPECT_EQ(error, json({{"id", 9007199254740991}, {"error", "bad \"server\"\n\x01"}}));

    // The arguments are an array of one string, and the quote and bracket at the end of the link
    // must stay inside it.
    EXPECT_EQ(json::parse(page::openUrlArgs("steam://connect/127.0.0.1:27015\"]")),
              json::array({"steam://connect/127.0.0.1:27015\"]"}));
}

TEST(PageLinks, OnlyWebAndSteamConnectLinksLeave) {
    // Case does not matter in the scheme, nor in the "connect" part of a steam link. Another steam
    // action, or http with a single slash, is refused.
    const std::pair<const char*, bool> cases[] = {
        {"https://example.com/x", true},
        {"HTTP://example.com", true},
        {"Steam://Connect/127.0.0.1:27015", true},
        {"steam://run/730", false},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"korvane://app/index.html", false},
        {"http:/example.com", false},
        {"", false},
    };
    for (const auto& [uri, leaves] : cases)
        EXPECT_EQ(page::isExternalLink(uri), leaves) << uri;
}

TEST(AsciiJson, EscapesEveryNonAsciiCharacter) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {R"({"a":"plain \"x\" \\ \n"})", R"({"a":"plain \"x\" \\ \n"})"},
        {"\"Gr\xC3\xBC\xC3\x9F\"", R"("Gr\u00fc\u00df")"},        // two-byte
        {"\"\xE2\x9C\x93 \xE2\x80\xA8\"", R"("\u2713 \u2028")"},  // three-byte
        {"\"\xF0\x9F\x8E\xAE\"", R"("\ud83c\udfae")"},            // four-byte: a pair
        {"\"a\xFF"
         "b\"",
         R"("a\ufffdb")"},                                // not UTF-8
        {"\"\xE2\x9C\"", R"("\ufffd\ufffd")"},            // cut short
        {"\"\xC0\xAF\"", R"("\ufffd\ufffd")"},            // overlong
        {"\"\xED\xA0\x80\"", R"("\ufffd\ufffd\ufffd")"},  // a lone surrogate
        {"\"\xE2\x9C", R"("\ufffd\ufffd)"},               // cut at the end
        {"", ""},
    };
    for (const auto& c : cases) {
        // Starts with text in it to show that the function appends and keeps what was there.
        std::string out = "x";
        page::appendAsciiJson(out, c.in);
        EXPECT_EQ(out, "x" + c.out) << c.in;
    }
}

TEST(MainQueue, RunsWorkInPostedOrderAndWakesOncePerBatch) {
    int wakes = 0;
    page::MainQueue q([&] { ++wakes; });
    EXPECT_FALSE(q.post([] {})) << "a queue not yet open takes no work";
    q.open();

    constexpr int kThreads = 4, kEach = 500;
    // One list per poster, filled by the tasks during the drain below, after the posters are
    // joined. Order is compared within a poster only, as the threads may interleave in any way.
    std::vector<std::vector<int>> seen(kThreads);
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                ASSERT_TRUE(q.post([&seen, t, i] { seen[t].push_back(i); }));
        });
    }
    for (auto& p : posters)
        p.join();
    EXPECT_EQ(wakes, 1) << "one drain request for work that piled up before a drain";
    q.drain([](page::MainQueue::Task& task) { task(); });
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), std::size_t(kEach));
        for (int i = 0; i < kEach; ++i)
            ASSERT_EQ(seen[t][i], i) << "thread " << t;
    }

    // Work posted while a batch runs waits for the next drain, which it asks for.
    std::vector<std::string> order;
    // The first task posts "c" while its own batch runs. The batch stays "a", "b"; "c" raises the
    // wake count from 2 to 3 and is left for the drain after close.
    q.post([&] {
        order.push_back("a");
        q.post([&] { order.push_back("c"); });
    });
    q.post([&] { order.push_back("b"); });
    EXPECT_EQ(wakes, 2);
    q.drain([](page::MainQueue::Task& task) { task(); });
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(wakes, 3);

    // Closing refuses new work but what was queued before still runs.
    q.close();
    EXPECT_FALSE(q.post([&] { order.push_back("late"); }));
    q.drain([](page::MainQueue::Task& task) { task(); });
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
}
