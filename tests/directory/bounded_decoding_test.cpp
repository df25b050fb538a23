// What one answer may cost besides its bytes: nesting, elements, values and time are limited
// while the JSON is parsed, a number too large for a double fails its record only, counts are
// cut to what a server can hold, and the hub's list stops growing at its cap.
#include <gtest/gtest.h>

#include <map>

#include "directory/hub_provider.h"
#include "directory/korvane_provider.h"
#include "support/text.h"
#include "util/context.h"
#include "util/json_read.h"

namespace kv {
namespace {

using kvtest::repeat;

TEST(ParseLimits, EachLimitFailsTheDocumentWithItsReason) {
    const jr::ParseLimits small{4, 3, 20, nullptr};
    struct Case {
        std::string text;
        std::string error;  // empty: parses
    };
    const Case cases[] = {
        {"[[[[1]]]]", ""},
        {"[[[[[1]]]]]", "json: nested deeper than 4 levels"},
        {R"({"a":{"b":{"c":{"d":1}}}})", ""},
        {R"({"a":{"b":{"c":{"d":{}}}}})", "json: nested deeper than 4 levels"},
        {"[1,2,3]", ""},
        {"[1,2,3,4]", "json: more than 3 elements in one array or object"},
        {R"({"a":1,"b":2,"c":3,"d":4})", "json: more than 3 elements in one array or object"},
        {"[[1,2,3],[1,2,3],[1,2,3]]", ""},
        {"[[1,2,3],[1,2,3],[1,2,3],[]]", "json: more than 3 elements in one array or object"},
        {"[[[1,2,3],[1,2,3],[1,2,3]],[[1,2,3],[1,2,3]]]", "json: more than 20 values"},
        {"[1,", "[json.exception.parse_error.101]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        auto v = jr::parseLenient(c.text, false, small, &error);
        EXPECT_EQ(v.is_discarded(), !c.error.empty());
        if (!c.error.empty()) {
            EXPECT_TRUE(error.starts_with(c.error)) << error;
        }
    }
    // The defaults stop a document of brackets at once.
    std::string error;
    EXPECT_TRUE(jr::parseLenient(repeat("[", 8 << 20), false, {}, &error).is_discarded());
    EXPECT_EQ(error, "json: nested deeper than 16 levels");
}

TEST(ParseLimits, AnEndedContextStopsTheParse) {
    auto ctx = Context::withCancel(Context::background());
    ctx->cancel();
    jr::ParseLimits limits;
    limits.ctx = ctx.get();
    std::string error;
    // Checked every few thousand values: a short document may finish, a long one does not.
    auto v = jr::parseLenient("[" + repeat("0,", 100'000) + "0]", false, limits, &error);
    EXPECT_TRUE(v.is_discarded());
    EXPECT_TRUE(error.starts_with("json: decoding stopped: ")) << error;
}

TEST(ParseLimits, NumbersBeyondADoubleBecomeAStandInThatFailsItsRecord) {
    // Text and numbers elsewhere are untouched; the stand-in names the number.
    auto v = jr::parseLenient(R"({"a":"1e400","b":1e400,"c":[-2E+999,1e308,1e-400],"d":1.5})");
    ASSERT_FALSE(v.is_discarded());
    EXPECT_EQ(v["a"], "1e400");
    ASSERT_NE(jr::outOfRange(v["b"]), nullptr);
    EXPECT_EQ(*jr::outOfRange(v["b"]), "1e400");
    EXPECT_EQ(*jr::outOfRange(v["c"][0]), "-2E+999");
    EXPECT_EQ(v["c"][1], 1e308);
    EXPECT_EQ(v["c"][2], 0.0);
    EXPECT_EQ(v["d"], 1.5);
    try {
        jr::number(v, "b");
        ADD_FAILURE() << "an out-of-range number decoded";
    } catch (const jr::DecodeError& e) {
        EXPECT_STREQ(e.what(), "json: number 1e400 out of range for field \"b\"");
    }
    EXPECT_THROW(jr::object(v["b"], "server"), jr::DecodeError);
    // A run of 400 digits is as far beyond; the repair is idempotent.
    std::string digits = "[" + repeat("9", 400) + "]";
    auto repaired = jr::repairText(digits);
    ASSERT_TRUE(repaired);
    EXPECT_FALSE(jr::repairText(*repaired));
    EXPECT_NE(jr::outOfRange(jr::parseLenient(digits)[0]), nullptr);
}

std::string record(int id, std::string_view extra = "") {
    return R"({"id":)" + std::to_string(id) + R"(,"name":"s)" + std::to_string(id) +
           R"(","public_address":"127.0.0.)" + std::to_string(id % 250) +
           R"(:27015","location":"de","status":1)" + std::string(extra) + "}";
}

TEST(BoundedHub, AnOutOfRangeNumberFailsItsRecordAndIsLogged) {
    HubProvider hub("http://127.0.0.1:1", "", nullptr);
    std::vector<std::string> log;
    hub.logFn = [&](const std::string& line) { log.push_back(line); };
    hub.handleMessage(R"({"type":"welcome","total":3})");
    auto b = hub.handleMessage(R"({"type":"batch","servers":[)" + record(1) + "," +
                               record(2, R"(,"latitude":1e400)") + "," + record(3) + "]}");
    ASSERT_TRUE(b.update);
    ASSERT_EQ(b.update->Servers.size(), 2u);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0],
              "hub batch: skipped 1 of 3 records (first: json: number 1e400 out of range for "
              "field \"latitude\")");
}

TEST(BoundedHub, MessagesPastALimitAreSkippedAndLogged) {
    struct Case {
        const char* name;
        std::string text;
        std::string line;
    };
    const Case cases[] = {
        {"8 MiB of brackets", repeat("[", 8 << 20),
         "hub message skipped: json: nested deeper than 16 levels"},
        {"4.2 million zero records",
         R"({"type":"batch","servers":[)" + repeat("0,", 4'200'000) + "0]}",
         "hub message skipped: json: more than 100000 elements in one array or object"},
        {"not JSON", "{\"type\":", "hub message skipped: json: syntax error"},
        {"a type that is not text", R"({"type":7})",
         "hub message skipped: json: a type that is not text"},
    };
    HubProvider hub("http://127.0.0.1:1", "", nullptr);
    std::vector<std::string> log;
    hub.logFn = [&](const std::string& line) { log.push_back(line); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        auto h = hub.handleMessage(c.text);
        EXPECT_FALSE(h.update);
        EXPECT_FALSE(h.end);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0], c.line);
    }
    // Records of the wrong kind under the cap are skipped one by one, without failing the batch.
    log.clear();
    hub.handleMessage(R"({"type":"welcome","total":1})");
    auto b = hub.handleMessage(R"({"type":"batch","servers":[)" + repeat("0,", 50'000) + record(1) +
                               "]}");
    ASSERT_TRUE(b.update);
    EXPECT_EQ(b.update->Servers.size(), 1u);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0],
              "hub batch: skipped 50000 of 50001 records (first: json: cannot decode number into "
              "a record)");
}

TEST(BoundedHub, TheListStopsAtItsCapAndSaysSo) {
    HubProvider hub("http://127.0.0.1:1", "", nullptr);
    hub.maxServers = 5;
    hub.handleMessage(R"({"type":"welcome","total":4})");
    std::string batch = R"({"type":"batch","servers":[)";
    for (int id = 1; id <= 7; ++id)
        batch += record(id) + (id < 7 ? "," : "]}");
    // The batch's update carries only the servers the list took: the receiver merges it.
    auto b = hub.handleMessage(batch);
    ASSERT_TRUE(b.update);
    EXPECT_EQ(b.update->Servers.size(), 5u);
    auto done = hub.handleMessage(R"({"type":"snapshot_complete","total":7})");
    ASSERT_TRUE(done.update);
    EXPECT_EQ(done.update->Servers.size(), 5u);
    EXPECT_EQ(done.update->Error, "The hub's list passed 5 servers: 2 servers were not added.");

    // Full: a known server still changes, a new one is refused, and one removed makes room.
    auto d = hub.handleMessage(R"({"type":"delta","upsert":[)" + record(1, R"(,"map":"de_nuke")") +
                               "," + record(8) + "," + record(9) + R"(],"remove":[2]})");
    ASSERT_TRUE(d.update);
    std::map<std::int64_t, std::string> maps;
    auto list = hub.Fetch(nullptr).value();
    for (const auto& s : list)
        maps[s.ID] = s.Map;
    EXPECT_EQ(maps.size(), 5u);
    EXPECT_EQ(maps[1], "de_nuke");
    EXPECT_TRUE(maps.contains(8));
    EXPECT_FALSE(maps.contains(9));
    // The update carries only what the list took, as a batch's does.
    std::vector<std::int64_t> taken;
    for (const auto& s : d.update->Servers)
        taken.push_back(s.ID);
    EXPECT_EQ(taken, (std::vector<std::int64_t>{1, 8}));
    EXPECT_EQ(d.update->Error, "The hub's list passed 5 servers: 3 servers were not added.");
    // A new transfer starts counting afresh.
    auto w = hub.handleMessage(R"({"type":"welcome","total":1})");
    ASSERT_TRUE(w.update);
    EXPECT_EQ(w.update->Error, "");
}

TEST(BoundedCounts, CountsAreCutToWhatAServerHolds) {
    auto list = DecodeServerList(
        R"({"servers":[{"id":1,"public_address":"127.0.0.1:1","status":1,)"
        R"("online_players":-9223372036854775808,"bots":9223372036854775807,)"
        R"("max_players":9223372036854775807},)"
        R"({"id":2,"public_address":"127.0.0.2:1","status":1,"online_players":12,"bots":2,)"
        R"("max_players":20}]})",
        nullptr);
    ASSERT_TRUE(list) << list.error().text();
    ASSERT_EQ(list->size(), 2u);
    const Server& hostile = (*list)[0];
    EXPECT_EQ(hostile.OnlinePlayers, 0);
    EXPECT_EQ(hostile.Bots, kMaxPlayersPerServer);
    EXPECT_EQ(hostile.MaxPlayers, kMaxPlayersPerServer);
    EXPECT_EQ(hostile.PlayersLabel(), "0(1000)/1000");
    EXPECT_EQ((*list)[1].PlayersLabel(), "10(2)/20");
    // A record built elsewhere with extreme counts labels without overflow either.
    Server s;
    s.OnlinePlayers = INT64_MIN;
    s.Bots = INT64_MAX;
    s.MaxPlayers = 10;
    EXPECT_EQ(humanPlayers(s.OnlinePlayers, s.Bots), 0);
    EXPECT_EQ(humanPlayers(INT64_MAX, INT64_MIN), kMaxPlayersPerServer);
}

TEST(BoundedRest, ListsPastTheCapFailAsAWhole) {
    std::string body = R"({"servers":[)" + repeat("{},", 100'000) + "{}]}";
    auto r = DecodeServerList(body, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "json: more than 100000 elements in one array or object");
    auto deep = DecodeServerList(repeat("[", 1 << 20), nullptr);
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().text(), "json: nested deeper than 16 levels");
}

}  // namespace
}  // namespace kv
