// The hub at /ws: its access key, the transfer, live deltas, resync and the hub faults.
#include <gtest/gtest.h>

#include <set>

#include "sim_helpers.h"

namespace kvsimtest {
namespace {

// Talks to one simulator process on two channels: WebSocket sessions that say hello and read
// frames in order, and HTTP control paths that set faults, ask for a tick or read counters. A
// transfer arrives as welcome, pairs of batch and progress, snapshot_complete and filter_options,
// and a test has to read past all of it before the next frame can be a delta. The simulator gets a
// delta interval of 0, so the tests prompt changes themselves through /_sim/tick and /_sim/set.
// Faults live in the shared process, hence the reset after every test.
constexpr const char* kKey = "test-key-4711";

class SimHubTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The list size is deliberately no multiple of the batch size: 1234 servers in batches of
        // 100 make twelve full batches and a last one of 34.
        sim_ = new kvtest::SimProcess({"--servers", "1234", "--seed", "3", "--hub-key", kKey,
                                       "--batch-size", "100", "--delta-interval-ms", "0"});
    }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
    }
    // Runs even when an ASSERT has ended the test body early, so a fault such as refuse=1 can't
    // break the connects of the next test.
    void TearDown() override { sim_->get("/_sim/reset"); }

    static const kvtest::SimProcess& sim() { return *sim_; }
    static json stats() { return getJson(sim(), "/_sim/stats"); }

    // Connects, says hello with the right key, and reads up to and including the filter
    // options; returns the ids the transfer carried.
    static std::set<std::int64_t> transfer(WsClient& ws, bool connect = true) {
        // Pass false for a session that is already open and has just asked for a resync; the next
        // unread frame must then be the new welcome.
        if (connect) {
            // EXPECT, not ASSERT: a failing ASSERT returns without a value, which doesn't compile
            // in a function that returns a set.
            EXPECT_EQ(ws.connect(sim().port()), "");
            ws.send(hello(kKey));
        }
        json w = ws.nextJson();
        EXPECT_EQ(w["type"], "welcome");
        std::set<std::int64_t> ids;
        for (;;) {
            json m = ws.nextJson();
            // filter_options ends the transfer, so stopping here leaves nothing of it unread and
            // the session is ready for a delta.
            if (m["type"] == "filter_options") break;
            for (const auto& s : m.value("servers", json::array()))
                ids.insert(s["id"].get<std::int64_t>());
        }
        return ids;
    }

    // Takes the ids of the whole list, whatever a server's status, as it stands at the moment of
    // the call. A tick in between can make two calls differ.
    static std::set<std::int64_t> restIds() {
        std::set<std::int64_t> ids;
        json list = getJson(sim(), "/api/servers");
        for (const auto& s : list["servers"])
            ids.insert(s["id"].get<std::int64_t>());
        return ids;
    }

    static kvtest::SimProcess* sim_;
};
kvtest::SimProcess* SimHubTest::sim_ = nullptr;

TEST_F(SimHubTest, WrongOrMissingKeyGetsAnErrorAndAClose) {
    // A wrong string, no key at all, a number in place of the string, and a resync as the first
    // message whose key is the right one without its last character, which a prefix comparison
    // would let through.
    const std::vector<std::string> hellos = {
        hello("wrong"),
        R"({"type":"hello","version":1,"app":"Korvane","client_version":"1.0.0"})",
        R"({"type":"hello","api_key":4711})",
        R"({"type":"resync","api_key":"test-key-471"})",
    };
    for (const auto& h : hellos) {
        SCOPED_TRACE(h);
        WsClient ws;
        ASSERT_EQ(ws.connect(sim().port()), "");
        ws.send(h);
        json e = ws.nextJson();
        EXPECT_EQ(e, (json{{"type", "error"}, {"message", "invalid api key"}}));
        WsEvent end = ws.next();
        EXPECT_EQ(end.kind, WsEvent::Closed);
        // The text "closed" marks an end by closing handshake; the drop tests below expect any
        // other text.
        EXPECT_EQ(end.error, "closed");
    }
}

TEST_F(SimHubTest, TransferCarriesTheWholeListThenDeltas) {
    WsClient ws;
    ASSERT_EQ(ws.connect(sim().port()), "");
    // Whitespace around the JSON must not make the hub refuse the hello.
    ws.send("  \n" + hello(kKey) + "\n ");
    // Fetching the list while the transfer runs is fine because no tick is asked for until the
    // transfer has been read, so both describe the same world.
    const std::set<std::int64_t> rest = restIds();

    json w = ws.nextJson();
    EXPECT_EQ(w["type"], "welcome");
    EXPECT_TRUE(w["snapshot_version"].is_number_integer());
    EXPECT_EQ(w["total"], rest.size());

    // Compared as an exact set, so an extra key fails as well as a lost one. Unlike the REST list,
    // the hub sends continent, latitude and longitude and no distance_km.
    const std::set<std::string> keys = {
        "id",          "name",   "map",      "public_address",       "server_mod", "online_players",
        "max_players", "bots",   "location", "region_friendly_name", "continent",  "latitude",
        "longitude",   "status", "rank"};
    std::set<std::int64_t> ids;
    std::int64_t lastLoaded = 0;
    for (;;) {
        json m = ws.nextJson();
        // Tested before the batch assertion because the frame after a progress is either another
        // batch or this end mark.
        if (m["type"] == "snapshot_complete") {
            EXPECT_EQ(m["total"], rest.size());
            break;
        }
        ASSERT_EQ(m["type"], "batch");
        ASSERT_LE(m["servers"].size(), 100u);
        for (const auto& s : m["servers"]) {
            std::set<std::string> k;
            for (const auto& [key, v] : s.items())
                k.insert(key);
            ASSERT_EQ(k, keys);
            ASSERT_TRUE(s["latitude"].is_number() && s["longitude"].is_number());
            ASSERT_TRUE(s["continent"].is_string() && !s["continent"].get<std::string>().empty());
            ids.insert(s["id"].get<std::int64_t>());
        }
        json p = ws.nextJson();
        ASSERT_EQ(p["type"], "progress");
        // Progress is a running sum over the batches: with 1234 servers it reads 100, 200 and so
        // on to 1200, then 1234.
        EXPECT_EQ(p["loaded"], lastLoaded + static_cast<std::int64_t>(m["servers"].size()));
        lastLoaded = p["loaded"];
        EXPECT_EQ(p["total"], rest.size());
        EXPECT_EQ(p["warming"], true);
    }
    EXPECT_EQ(ids, rest);

    json f = ws.nextJson();
    ASSERT_EQ(f["type"], "filter_options");
    EXPECT_EQ(f["game_modes"], getJson(sim(), "/api/gamemodes"));
    EXPECT_EQ(f["locations"], getJson(sim(), "/api/locations"));

    // The tick's answer lists the ids it upserted and removed, which is what the delta is held
    // against.
    json tick = getJson(sim(), "/_sim/tick");
    json d = ws.nextJson();
    ASSERT_EQ(d["type"], "delta");
    std::vector<std::int64_t> upserted;
    for (const auto& s : d["upsert"])
        upserted.push_back(s["id"]);
    // JSON arrays compare element by element, so the delta must also keep the order of the tick's
    // answer.
    EXPECT_EQ(json(upserted), tick["upserted"]);
    EXPECT_EQ(d["remove"], tick["removed"]);
    // The delta's values are the ones the JSON interface now gives.
    std::map<std::int64_t, json> now;
    json list = getJson(sim(), "/api/servers");
    for (const auto& s : list["servers"])
        now[s["id"]] = s;
    // at() throws for an id the list lacks, so an upserted server that isn't listed fails the test
    // too.
    for (const auto& s : d["upsert"])
        for (const char* k : {"name", "map", "online_players", "bots", "status"})
            EXPECT_EQ(s[k], now.at(s["id"])[k]) << k;
}

TEST_F(SimHubTest, SetReachesOpenSessionsAsOneDelta) {
    WsClient ws;
    ASSERT_EQ(ws.connect(sim().port()), "");
    ws.send(hello(kKey));
    for (;;) {
        json m = ws.nextJson();
        if (m["type"] == "filter_options") break;
    }
    std::int64_t id = *restIds().begin();
    // A change the hub keeps to itself first, then one it tells.
    sim().get("/_sim/set?id=" + std::to_string(id) + "&map=de_untold&hub=0");
    sim().get("/_sim/set?id=" + std::to_string(id) + "&map=de_set_test&status=1");
    // Had the hub=0 change been told, this frame would carry de_untold and the map check below
    // would fail.
    json d = ws.nextJson();
    ASSERT_EQ(d["type"], "delta");
    ASSERT_EQ(d["upsert"].size(), 1u);
    EXPECT_EQ(d["upsert"][0]["id"], id);
    EXPECT_EQ(d["upsert"][0]["map"], "de_set_test");
    EXPECT_TRUE(d["remove"].empty());
}

TEST_F(SimHubTest, ResyncStartsAFreshTransfer) {
    WsClient ws;
    auto first = transfer(ws);
    getJson(sim(), "/_sim/tick");
    // The delta has to be read here, or transfer() would find it where it expects the welcome.
    EXPECT_EQ(ws.nextJson()["type"], "delta");

    // Counters belong to the shared process, so the test compares with an earlier reading instead
    // of a fixed number.
    std::int64_t resyncs = stats()["resyncs"];
    ws.send(R"({"type":"resync","api_key":")" + std::string(kKey) + "\"}");
    auto second = transfer(ws, false);
    EXPECT_EQ(second, restIds());
    // The tick between the two transfers adds and removes servers, so equal sets would mean the
    // resync sent the old list again.
    EXPECT_NE(first, second);
    EXPECT_EQ(stats()["resyncs"], resyncs + 1);
}

TEST_F(SimHubTest, StatsCountConnectionsAndOpenSessions) {
    json before = stats();
    {
        // The inner scope destroys the client, which ends the session before the last check.
        WsClient ws;
        transfer(ws);
        json during = stats();
        EXPECT_EQ(during["hub_connects"], before["hub_connects"].get<int>() + 1);
        EXPECT_EQ(during["hub_connect_ms"].size(), before["hub_connect_ms"].size() + 1);
        EXPECT_EQ(during["hub_sessions_open"], before["hub_sessions_open"].get<int>() + 1);
    }
    // The simulator notices the closed connection in its own time, so the counter is polled.
    EXPECT_TRUE(
        eventually([&] { return stats()["hub_sessions_open"] == before["hub_sessions_open"]; }));
}

TEST_F(SimHubTest, RefusedUpgradeAnswers503) {
    sim().get("/_sim/hub?refuse=1");
    WsClient ws;
    EXPECT_NE(ws.connect(sim().port()), "");
    EXPECT_EQ(ws.status(), 503);
    // The reset lifts the refusal in the running process; no restart is needed.
    sim().get("/_sim/reset");
    WsClient again;
    EXPECT_EQ(again.connect(sim().port()), "");
}

TEST_F(SimHubTest, HandshakeDelayOutlastsAShortClientTimeout) {
    sim().get("/_sim/hub?handshake_delay_ms=4000");
    WsClient ws;
    EXPECT_NE(ws.connect(sim().port(), std::chrono::milliseconds(800)), "");
}

TEST_F(SimHubTest, DropAfterCutsTheConnectionWithoutAClose) {
    sim().get("/_sim/hub?drop_after=5");
    WsClient ws;
    ASSERT_EQ(ws.connect(sim().port()), "");
    ws.send(hello(kKey));
    // The welcome counts towards the limit: welcome, batch, progress, batch, progress, and the
    // sixth read finds the connection gone.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(ws.next().kind, WsEvent::Message) << i;
    WsEvent end = ws.next();
    EXPECT_EQ(end.kind, WsEvent::Closed);
    EXPECT_NE(end.error, "closed") << "expected an abrupt end, not a closing handshake";
}

TEST_F(SimHubTest, HubFaultsReachSessionsThatAreAlreadyOpen) {
    WsClient ws;
    transfer(ws);
    // The session is past one message already: the delta's turn ends it instead.
    sim().get("/_sim/hub?drop_after=1");
    getJson(sim(), "/_sim/tick");
    WsEvent ev = ws.next();
    EXPECT_EQ(ev.kind, WsEvent::Closed) << ev.data;
    EXPECT_NE(ev.error, "closed");
}

TEST_F(SimHubTest, SendErrorReplacesTheTransfer) {
    sim().get("/_sim/hub?send_error=hub%20is%20restarting");
    WsClient ws;
    ASSERT_EQ(ws.connect(sim().port()), "");
    ws.send(hello(kKey));
    // The error is the very first frame, so no welcome goes out ahead of it.
    EXPECT_EQ(ws.nextJson(), (json{{"type", "error"}, {"message", "hub is restarting"}}));
    EXPECT_EQ(ws.next().kind, WsEvent::Closed);
}

TEST_F(SimHubTest, GarbageFollowsTheWelcomeAndTheTransferGoesOn) {
    sim().get("/_sim/hub?garbage=1");
    WsClient ws;
    ASSERT_EQ(ws.connect(sim().port()), "");
    ws.send(hello(kKey));
    EXPECT_EQ(ws.nextJson()["type"], "welcome");
    WsEvent notJson = ws.next();
    ASSERT_EQ(notJson.kind, WsEvent::Message);
    // With exceptions turned off, parse() returns a discarded value for text that isn't JSON
    // instead of throwing.
    EXPECT_TRUE(json::parse(notJson.data, nullptr, false).is_discarded());
    json noType = ws.nextJson();
    EXPECT_TRUE(noType.is_object());
    EXPECT_FALSE(noType.contains("type"));
    EXPECT_EQ(ws.nextJson()["type"], "mystery");
    EXPECT_EQ(ws.nextJson()["type"], "batch");
}

TEST_F(SimHubTest, BinaryAndBatchSizeShapeTheFrames) {
    sim().get("/_sim/hub?binary=1&batch_size=7");
    WsClient ws;
    ASSERT_EQ(ws.connect(sim().port()), "");
    ws.send(hello(kKey));
    WsEvent welcome = ws.next();
    EXPECT_FALSE(welcome.binary);
    int batches = 0;
    for (;;) {
        WsEvent ev = ws.next();
        ASSERT_EQ(ev.kind, WsEvent::Message);
        json m = ev.parsed();
        if (m["type"] == "snapshot_complete") break;
        if (m["type"] == "batch") {
            ++batches;
            // The binary switch applies to batches; the other frames of the transfer stay text.
            EXPECT_TRUE(ev.binary);
            EXPECT_LE(m["servers"].size(), 7u);
        } else {
            EXPECT_FALSE(ev.binary);
        }
    }
    // Division rounded up: for 1234 servers (1234 + 6) / 7 gives 177, which is 176 full batches of
    // 7 and one of 2.
    EXPECT_EQ(batches, static_cast<int>((restIds().size() + 6) / 7));
}

TEST_F(SimHubTest, StallHoldsBackEverythingAfterTheWelcome) {
    sim().get("/_sim/hub?stall_ms=4000");
    WsClient ws;
    ASSERT_EQ(ws.connect(sim().port()), "");
    ws.send(hello(kKey));
    EXPECT_EQ(ws.nextJson()["type"], "welcome");
    // The wait of 1500 ms ends well inside the stall of 4000 ms. A timeout leaves the session
    // usable, and the next read gets the first batch.
    EXPECT_EQ(ws.next(std::chrono::milliseconds(1500)).kind, WsEvent::Timeout);
    EXPECT_EQ(ws.nextJson()["type"], "batch");
}

}  // namespace
}  // namespace kvsimtest
