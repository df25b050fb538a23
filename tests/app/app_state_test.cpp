/*
 * Checks how the application's state changes when servers are refreshed, hub updates are applied
 * and latencies or filter choices arrive, and what the page is then sent. Scripted sources and a
 * recording host stand at both ends: a test feeds a source or calls the app directly, then reads
 * the returned UIState, the events the host recorded, or the inner state through AppPeer.
 * Time-dependent rules run on a clock the test sets or moves by hand. The hub merge is also
 * compared, step by step, with a simpler model that replaces the whole list. Only the tests of the
 * user's position need the simulator process.
 */
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/app.h"
#include "core/crashlog.h"
#include "directory/hub_provider.h"
#include "fakes.h"
#include "support/app_peer.h"
#include "support/recording_host.h"
#include "support/sim_process.h"

namespace kv {
namespace {

using kvtest::RecordingHost;
using kvtest::server;
using ojson = nlohmann::ordered_json;

// A fixed wall clock so status texts and times are exact.
AppClock fixedClock(std::chrono::system_clock::time_point wall) {
    // Only the wall clock is replaced; the steady clock, which times the pushes, keeps whatever
    // AppClock gives it.
    AppClock c;
    c.wall = [wall] { return wall; };
    return c;
}

// Gives the keys in the order they have in the JSON text. That works because ordered_json keeps
// insertion order; plain nlohmann::json would sort them and hide a wrong order.
std::vector<std::string> keysOf(const ojson& o) {
    std::vector<std::string> k;
    for (auto it = o.begin(); it != o.end(); ++it)
        k.push_back(it.key());
    return k;
}

TEST(RefreshServers, OverlappingCallsFetchOnce) {
    auto src = std::make_shared<kvtest::ScriptedSource>();
    src->next = std::vector<Server>{server(1, "127.0.0.1:27015")};
    App app(src, "http://127.0.0.1:1");
    // The source is closed before the thread starts, so the first fetch is sure to be held inside
    // the source while the second call is made.
    src->close();
    std::thread first([&] { app.RefreshServers(); });
    // Returns once the first call is inside the fetch. Without this wait the second call could
    // come first and be held itself.
    src->waitEntered();
    // The second call finds a refresh running and answers at once with the current state.
    UIState during = app.RefreshServers();
    EXPECT_EQ(during.Count, 0);
    // Must come before the join, as the first thread cannot end while its fetch is held.
    src->open();
    first.join();
    EXPECT_EQ(src->fetches.load(), 1);
    EXPECT_EQ(app.GetInitialState().Count, 1);
    // And the flag is cleared again: a later call fetches.
    app.RefreshServers();
    EXPECT_EQ(src->fetches.load(), 2);
}

TEST(RefreshServers, FailureKeepsListAndMovesTime) {
    auto t0 = std::chrono::system_clock::now();
    auto src = std::make_shared<kvtest::ScriptedSource>();
    App app(src, "", fixedClock(t0));

    // Three refreshes in a row: a failure with nothing loaded, a success with two servers, and a
    // failure after it. The first shows that a failed refresh still sets the refresh time, the
    // last that the two servers stay while the new error is shown.
    src->next = fail("api /api/servers returned status 500");
    UIState first = app.RefreshServers();
    EXPECT_EQ(first.Status, "Ready \u2014 no servers loaded. \u00B7 " + clockLocal(t0));
    EXPECT_EQ(first.Error, "api /api/servers returned status 500");
    EXPECT_EQ(first.LastRefresh, rfc3339Local(t0));

    src->next = std::vector<Server>{server(1, "127.0.0.1:27015"), server(2, "127.0.0.2:27015")};
    UIState ok = app.RefreshServers();
    EXPECT_EQ(ok.Count, 2);
    EXPECT_EQ(ok.Error, "");
    EXPECT_TRUE(ok.Status.starts_with("Connected \u00B7 "));

    src->next = fail("boom");
    UIState again = app.RefreshServers();
    EXPECT_EQ(again.Count, 2);
    EXPECT_EQ(again.Error, "boom");
}

TEST(RefreshServers, SuccessForgetsEveryLatency) {
    auto src = std::make_shared<kvtest::ScriptedSource>();
    src->next = std::vector<Server>{server(1, "127.0.0.1:27015")};
    App app(src, "");
    app.RefreshServers();
    {
        // The handle lives only inside this block, so it is gone before the app is called again.
        // The other blocks of this kind do the same.
        auto st = kvtest::AppPeer::write(app);
        st->ping.results["127.0.0.1:27015"] = 40;
        st->ping.probeDone["127.0.0.1:27015"] = true;
        st->lastVisible = {"127.0.0.1:27015"};
    }
    // The fetched server has no latency of its own; the 40 comes from the results kept under its
    // address.
    EXPECT_EQ(app.GetInitialState().Servers[0].Ping, 40);
    // The source returns the same server at the same address, so a row without latency can only
    // mean that the results were dropped, not that the address changed.
    app.RefreshServers();
    auto row = app.GetInitialState().Servers[0];
    EXPECT_EQ(row.Ping, 0);
    EXPECT_FALSE(row.PingProbeDone);
    auto st = kvtest::AppPeer::read(app);
    EXPECT_TRUE(st->ping.results.empty());
    EXPECT_EQ(st->lastVisible.size(), 1u);  // untouched
}

TEST(RefreshServers, HubModeAsksForResyncAndPushesNothing) {
    auto src = std::make_shared<kvtest::IdleStream>();
    RecordingHost host;
    App app(src, "");
    app.startup(host);
    {
        auto st = kvtest::AppPeer::write(app);
        // Set directly instead of through domReady, which would push the rows itself and so spoil
        // the check that the refresh pushes nothing.
        st->uiReady = true;
    }
    UIState st = app.RefreshServers();
    // With a streaming source the refresh only asks for a new transfer and returns the state as it
    // stands. The new rows come later as hub updates, so there is nothing to push yet.
    EXPECT_EQ(src->resyncs.load(), 1);
    EXPECT_EQ(st.Status, "Connecting to hub\u2026");
    EXPECT_TRUE(host.events("servers-updated").empty());
}

TEST(MergeServers, Rules) {
    PingState ping;
    RowMarks marks;
    ping.results["127.0.0.1:1"] = 37;
    ping.results["127.0.0.2:1"] = 1;
    std::vector<Server> servers = {server(1, "127.0.0.1:1"), server(9, "127.0.0.9:1")};

    // Merging an empty list changes nothing; it does not mean that the hub has no servers.
    mergeServers(servers, {}, ping, marks);
    EXPECT_EQ(servers.size(), 2u);

    // Server 1 arrives without a latency and gets the 37 measured at its address. Server 2 is new
    // and brings its own 5, while the result held for its address is 1.
    auto a = server(1, "127.0.0.1:1");
    a.Name = "renamed";
    auto b = server(2, "127.0.0.2:1");
    b.Ping = 5;  // kept: the measured value is below 2
    mergeServers(servers, {a, b}, ping, marks);
    ASSERT_EQ(servers.size(), 3u);
    // Looked up by id because the order of the merged list is not part of this check.
    std::map<std::int64_t, Server> byID;
    for (auto& s : servers)
        byID[s.ID] = s;
    EXPECT_EQ(byID[1].Name, "renamed");
    EXPECT_EQ(byID[1].Ping, 37);
    EXPECT_EQ(byID[2].Ping, 5);
    EXPECT_EQ(byID[9].Name, "server 9");  // never removed by a merge

    // An id given twice: the later copy counts, in the place of the one listed; a list that
    // held it twice keeps one copy.
    std::vector<Server> twice = {server(3, "127.0.0.3:1"), server(4, "127.0.0.4:1"),
                                 server(3, "127.0.0.3:1")};
    // The list starts as ids 3, 4, 3 and two copies of 3 are merged in. What must remain is 3, 4,
    // with the name of the second copy in the first place.
    auto first = server(3, "127.0.0.3:1"), second = first;
    first.Name = "first";
    second.Name = "second";
    mergeServers(twice, {first, second}, ping, marks);
    ASSERT_EQ(twice.size(), 2u);
    EXPECT_EQ(twice[0].Name, "second");
    EXPECT_EQ(twice[1].ID, 4);
}

// ---- hub ticks merged in place ----------------------------------------------------------

// One step of a hub session as the application sees it.
struct HubStep {
    // Message feeds the hub provider a text, Reconnect stands for a lost and renewed session and
    // uses neither text nor ms, Measure records a latency for one address.
    enum Kind { Message, Reconnect, Measure } kind = Message;
    std::string text;  // Message: the hub's message; Measure: the address measured
    std::int64_t ms = 0;
};

std::string hubServer(int id, int host = 0, const char* name = "s") {
    return "{\"id\":" + std::to_string(id) + ",\"name\":\"" + name + std::to_string(id) +
           "\",\"public_address\":\"127.1." + std::to_string(host / 250) + "." +
           std::to_string(host % 250 + 1) + ":27015\",\"location\":\"de\",\"status\":1}";
}
// Covers the ids from "from" up to but not including "to", each at the host of the same number:
// (1, 4) gives servers 1, 2 and 3. Equal bounds give an empty string, which still makes a valid
// empty array in a message.
std::string hubServers(int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i)
        out += (out.empty() ? "" : ",") + hubServer(i, i);
    return out;
}
HubStep msg(std::string text) {
    return {HubStep::Message, std::move(text), 0};
}
HubStep welcome() {
    return msg(R"({"type":"welcome","total":0})");
}
// The servers are pasted into the array as they are, so they must already be JSON objects joined
// by commas.
HubStep batch(const std::string& servers) {
    return msg(R"({"type":"batch","servers":[)" + servers + "]}");
}
HubStep complete() {
    return msg(R"({"type":"snapshot_complete","total":0})");
}
// Both parts are comma-separated and may be empty: the first holds server objects, the second bare
// ids. delta("", "1") only removes server 1.
HubStep delta(const std::string& upsert, const std::string& remove = "") {
    return msg(R"({"type":"delta","upsert":[)" + upsert + R"(],"remove":[)" + remove + "]}");
}
// Builds the address by the same formula as hubServer. The two must change together, or a measured
// latency would match no server in the list.
HubStep measure(int host, std::int64_t ms) {
    return {HubStep::Measure,
            "127.1." + std::to_string(host / 250) + "." + std::to_string(host % 250 + 1) + ":27015",
            ms};
}

// What the application did with a tick before ticks were merged in place: the hub's whole list
// after every change, replacing the shown one once a transfer had completed.
void applyAsWholeLists(std::vector<Server>& servers, PingState& ping, HubUpdate u,
                       Clock::time_point now) {
    // Fresh marks for each call, as this model carries nothing from one step to the next but the
    // list and the latencies.
    RowMarks marks;
    // A complete list replaces the shown one and prunes latencies; a partial one with servers is
    // merged; a status update leaves the list alone.
    if (!u.StatsOnly && !u.FiltersOnly && u.Complete) {
        replaceServers(servers, std::move(u.Servers), ping, marks);
        prunePingState(ping, servers, now);
    } else if (!u.StatsOnly && !u.Servers.empty())
        mergeServers(servers, std::move(u.Servers), ping, marks);
}

// A tick merged in place leaves the list showing what the hub's whole list did, whatever the
// session went through: transfers with ticks inside them, resyncs, churned ids, a full list, a
// reconnect, and latencies measured between ticks.
TEST(ApplyHubList, TicksMergedInPlaceShowWhatWholeListsShowed) {
    std::string churn;  // 40 ticks each replacing 30 servers by new ones at new addresses
    std::vector<HubStep> churned = {welcome(), batch(hubServers(1, 31)), complete()};
    // Tick t removes ids 1 + 30t to 30 + 30t and adds the next 30, so tick 0 removes 1 to 30 and
    // brings 31 to 60. The list stays at 30 servers while each newcomer is measured at 20 to 69
    // ms, so 1200 latencies are recorded by the end, nearly all for servers that left. Both ways
    // of applying ticks must keep the same ones.
    for (int t = 0; t < 40; ++t) {
        std::string removed;
        for (int i = 0; i < 30; ++i)
            removed += (i ? "," : "") + std::to_string(1 + t * 30 + i);
        churned.push_back(delta(hubServers(31 + t * 30, 61 + t * 30), removed));
        for (int i = 31 + t * 30; i < 61 + t * 30; ++i)
            churned.push_back(measure(i, 20 + i % 50));
    }
    struct Case {
        const char* name;
        std::vector<HubStep> steps;
        std::size_t maxServers = kMaxListServers;
    };
    // Each case is a session replayed from an empty list. The first packs in the odd ticks: an
    // upsert that adds 4 and renames 2, server 5 added and removed in one tick, the removal of an
    // unknown id 99, server 3 moving to another address, id 6 given twice in one tick, and a tick
    // with nothing in it. The full-list case sets the limit to 4 with three servers held, then
    // offers three more at once.
    const std::vector<Case> cases = {
        {"ticks after a transfer",
         {welcome(), batch(hubServers(1, 4)), complete(),
          delta(hubServer(4, 4) + "," + hubServer(2, 2, "renamed")), delta("", "1"),
          delta(hubServer(5, 5), "5"), delta("", "99"), delta(hubServer(3, 33)),
          delta(hubServer(6, 6) + "," + hubServer(6, 7, "twice")), delta("", "")}},
        {"ticks inside a transfer",
         {welcome(), batch(hubServers(1, 3)), delta(hubServer(3, 3), "1"), batch(hubServers(4, 6)),
          delta(hubServer(2, 2, "renamed")), complete(), delta(hubServer(7, 7), "4")}},
        {"id churn", churned},
        {"a resync (the user's refresh) replaces what the ticks built",
         {welcome(), batch(hubServers(1, 5)), complete(), delta(hubServers(5, 8), "2"), welcome(),
          batch(hubServers(3, 6)), delta(hubServer(9, 9)), batch(hubServers(10, 12)), complete(),
          delta(hubServer(3, 3, "renamed"), "11")}},
        {"a reconnect",
         {welcome(),
          batch(hubServers(1, 5)),
          complete(),
          delta(hubServer(5, 5), "1"),
          {HubStep::Reconnect},
          welcome(),
          batch(hubServers(2, 4)),
          delta(hubServer(8, 8), "3"),
          complete(),
          delta(hubServer(4, 4, "renamed"), "2")}},
        {"a full list refuses new servers",
         {welcome(), batch(hubServers(1, 4)), complete(), delta(hubServers(4, 7)),
          delta(hubServer(8, 8), "1"), delta(hubServer(2, 2, "renamed"))},
         4},
        {"latencies measured between ticks",
         {welcome(), batch(hubServers(1, 5)), complete(), measure(1, 40), measure(2, 1),
          measure(3, 0), delta(hubServer(1, 1, "renamed") + "," + hubServer(3, 3)),
          delta(hubServer(2, 2, "renamed")), measure(4, 55), delta(hubServer(9, 4), "4")}},
    };
    // Turns a list into rows keyed by id, with the latencies worked in, so two lists compare equal
    // whatever their order. emplace refuses an id it already holds, which makes a duplicate in the
    // list fail the test here.
    auto rows = [](const std::vector<Server>& list, const PingState& ping) {
        std::map<std::int64_t, ServerRow> out;
        for (const auto& s : list)
            EXPECT_TRUE(out.emplace(s.ID, toServerRow(s, ping, {})).second) << s.ID;
        return out;
    };
    // One time for the whole run, so both sides stamp and prune latencies by the same clock value.
    const auto now = Clock::now();
    for (const auto& c : cases) {
        // This provider is not connected to anything. The test hands it messages through
        // handleMessage and reads its list back with Fetch.
        HubProvider hub("", "", nullptr);
        hub.maxServers = c.maxServers;
        // Two full copies of the state: "merged" goes through applyHubList, "whole" through the
        // model. Nothing may be shared between them, or a difference could go unnoticed.
        std::vector<Server> merged, whole;
        PingState mergedPing, wholePing;
        // Unlike the model's marks, these live through the whole session, so marks left over from
        // one step would show up as a difference in a later one.
        RowMarks marks;
        int deltas = 0;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& step = c.steps[i];
            if (step.kind == HubStep::Measure) {
                // The measurement is written to both sides alike, so any difference later comes
                // from how the updates were applied.
                for (auto* p : {&mergedPing, &wholePing}) {
                    p->results[step.text] = step.ms;
                    p->probeDone[step.text] = true;
                    p->lastAt[step.text] = now;
                }
                // The latency is also put into the row itself, as a server carries its own Ping
                // next to the results kept by address.
                for (auto* list : {&merged, &whole})
                    for (auto& s : *list)
                        if (s.Address == step.text) s.Ping = step.ms;
            } else if (step.kind == HubStep::Reconnect) {
                // The session's end and the next one's start deliver the list as it stands,
                // no longer whole.
                for (int k = 0; k < 2; ++k) {
                    // Complete is left unset, so both sides merge this list instead of replacing
                    // theirs. The first call gets a copy because u is needed again for the model.
                    HubUpdate u;
                    u.Servers = hub.Fetch(nullptr).value();
                    applyHubList(merged, mergedPing, marks, HubUpdate(u), now);
                    applyAsWholeLists(whole, wholePing, u, now);
                }
            } else {
                // Every message in the cases must produce an update; a step that gives none stops
                // the test, as there would be nothing to compare.
                auto h = hub.handleMessage(step.text);
                ASSERT_TRUE(h.update) << c.name << " step " << i;
                // Copied before the update is moved into applyHubList below.
                HubUpdate asWhole = *h.update;
                // For the model, a tick is turned into what it stands for: the hub's whole list
                // after the tick, marked complete and with no removals of its own.
                if (h.update->Delta) {
                    ++deltas;
                    asWhole.Delta = false;
                    asWhole.Removed.clear();
                    asWhole.Complete = true;
                    asWhole.Servers = hub.Fetch(nullptr).value();
                }
                applyHubList(merged, mergedPing, marks, std::move(*h.update), now);
                applyAsWholeLists(whole, wholePing, std::move(asWhole), now);
            }
            // Compared after every step and not just at the end, since a later whole list could
            // cover up an earlier difference.
            EXPECT_EQ(rows(merged, mergedPing), rows(whole, wholePing)) << c.name << " step " << i;
            EXPECT_EQ(mergedPing.results, wholePing.results) << c.name << " step " << i;
            EXPECT_EQ(mergedPing.lastAt.size(), wholePing.lastAt.size()) << c.name;
        }
        // Guards the test itself: without a single delta, a case would only compare whole lists
        // with whole lists.
        EXPECT_GT(deltas, 0) << c.name;
        // The merged list is the hub's own list, server for server.
        std::map<std::int64_t, Server> hubList;
        auto fetched = hub.Fetch(nullptr).value();
        for (auto& s : fetched)
            hubList[s.ID] = s;
        EXPECT_EQ(rows(merged, mergedPing).size(), hubList.size()) << c.name;
        // An id the hub does not hold gets an empty server from operator[], whose name differs
        // from the names built above, so a leftover row fails here.
        for (const auto& s : merged)
            EXPECT_EQ(s.Name, hubList[s.ID].Name) << c.name << " " << s.ID;
    }
}

TEST(UIStateRows, LatencyAdjustments) {
    App app(std::make_shared<kvtest::ScriptedSource>(), "");
    {
        auto st = kvtest::AppPeer::write(app);
        // Server 4 brings a latency of its own and has no measurement; server 5 gets status 0,
        // which makes it offline.
        auto own = server(4, "127.0.0.4:1");
        own.Ping = 12;
        st->servers = {server(1, "127.0.0.1:1"), server(2, "127.0.0.2:1"), server(3, "127.0.0.3:1"),
                       own, server(5, "127.0.0.5:1", 0)};
        // Addresses 1 and 5 have a result, while 1, 2 and 5 are marked as probed. Address 2 is
        // therefore probed without a result, which is a failed measurement, and 3 and 4 were not
        // measured at all.
        st->ping.results = {{"127.0.0.1:1", 1}, {"127.0.0.5:1", 40}};
        st->ping.probeDone = {{"127.0.0.1:1", true}, {"127.0.0.2:1", true}, {"127.0.0.5:1", true}};
    }
    struct Want {
        std::int64_t ping;
        const char* label;
        bool probed, ok, online;
    };
    // In the order of the servers above. The last row shows that the label and the success flag
    // are separate: a measured 40 ms counts as a success, yet an offline server gets no latency
    // label.
    const Want want[] = {
        {1, "\u2014", true, false, true},   // answered in 1 ms: no label, but no failure
        {0, "\u2014", true, false, true},   // every measurement failed
        {0, "\u2014", false, false, true},  // never measured
        {12, "12 ms", false, false, true},  // never measured, keeps its own value
        {40, "\u2014", true, true, false},  // offline with a measured value
    };
    auto st = app.buildUIState();
    ASSERT_EQ(st.Servers.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const auto& r = st.Servers[i];
        EXPECT_EQ(r.Ping, want[i].ping);
        EXPECT_EQ(r.PingLabel, want[i].label);
        EXPECT_EQ(r.PingProbeDone, want[i].probed);
        EXPECT_EQ(r.PingOK, want[i].ok);
        EXPECT_EQ(r.Online, want[i].online);
        EXPECT_EQ(r.CountryLabel, r.RegionName);
    }
}

TEST(UIStateStatus, HubTexts) {
    auto t0 = std::chrono::system_clock::now();
    auto hub = std::make_shared<kvtest::IdleStream>();
    App app(hub, "", fixedClock(t0));
    // Before the first update there is no time to show, so the status ends without one and
    // LastRefresh is empty.
    EXPECT_EQ(app.buildUIState().Status, "Connecting to hub\u2026");
    EXPECT_EQ(app.buildUIState().LastRefresh, "");

    struct Case {
        bool connected, warming;
        std::int64_t loaded, total;
        bool rows;
        std::string want;
    };
    const std::string at = " \u00B7 " + clockLocal(t0);
    // With a total of 0 the size of the transfer is not known yet, so the connecting text stands
    // instead of "0 / 0". In the last case the rows stay, but the lost connection decides the
    // text.
    const Case cases[] = {
        {true, true, 0, 5000, false, "Loading servers 0 / 5000" + at},
        {true, true, 0, 0, false, "Connecting to hub\u2026" + at},
        {true, false, 10, 10, false, "Connected to hub \u2014 waiting for data" + at},
        {true, false, 1, 1, true, "Connected to hub" + at},
        {false, false, 1, 1, true, "Connecting to hub\u2026" + at},
    };
    for (const auto& c : cases) {
        HubUpdate u;
        u.Connected = c.connected;
        u.Warming = c.warming;
        u.Loaded = c.loaded;
        u.Total = c.total;
        {
            auto st = kvtest::AppPeer::write(app);
            // These updates can only add rows, so the server left by an earlier case has to be
            // cleared by hand for the cases without rows.
            st->servers.clear();
        }
        if (c.rows) u.Servers = {server(1, "127.0.0.1:1")};
        app.applyHubUpdate(u);
        EXPECT_EQ(app.buildUIState().Status, c.want);
    }
}

TEST(UIStateJSON, ShapeAndOrder) {
    App app(std::make_shared<kvtest::ScriptedSource>(), "http://127.0.0.1:9780");
    {
        auto st = kvtest::AppPeer::write(app);
        auto s = server(7, "127.0.0.7:27015");
        s.Name = "<b>\"quoted\"</b> \u00e9";
        s.Rank = 3;
        st->servers = {s, server(8, "127.0.0.8:27015")};
    }
    // Parsed into the ordered type, because the order of the keys is checked as well as their
    // names. There is no filter_options key here, as no choices were loaded.
    ojson j = ojson::parse(toJSON(app.buildUIState()));
    EXPECT_EQ(keysOf(j),
              (std::vector<std::string>{"servers", "status", "last_refresh", "error", "count",
                                        "hub_warming", "hub_loaded", "hub_total", "hub_connected",
                                        "user_geo_ready", "user_geo_failed"}));
    const auto& row = j["servers"][0];
    EXPECT_EQ(keysOf(row), (std::vector<std::string>{"id",
                                                     "name",
                                                     "map",
                                                     "address",
                                                     "mod",
                                                     "online_players",
                                                     "max_players",
                                                     "bots",
                                                     "ping",
                                                     "location",
                                                     "region_name",
                                                     "continent",
                                                     "country_label",
                                                     "distance_km",
                                                     "status",
                                                     "rank",
                                                     "players_label",
                                                     "ping_label",
                                                     "online",
                                                     "ping_probe_done",
                                                     "ping_ok"}));
    // Markup, quotes and a non-ASCII letter come back unchanged after writing and parsing.
    EXPECT_EQ(row["name"], "<b>\"quoted\"</b> \u00e9");
    EXPECT_EQ(row["rank"], 3);
    // Missing optional values are written as null and the key stays, so each row has the same
    // keys. Server 8 has neither a distance nor a rank.
    EXPECT_TRUE(row["distance_km"].is_null());
    EXPECT_TRUE(j["servers"][1]["rank"].is_null());

    // Loaded filter choices appear right after the servers; lists never filled are null.
    FilterOptions f;
    f.APIBase = "http://127.0.0.1:9780";
    f.GameModes = {{"Surf", "Surf"}};
    // The game modes are marked as filled while the locations are left as constructed, so the text
    // below holds one real list and one null.
    f.GameModesSet = true;
    f.Loaded = true;
    {
        auto st = kvtest::AppPeer::write(app);
        st->filterOptions = f;
    }
    ojson k = ojson::parse(toJSON(app.buildUIState()));
    EXPECT_EQ(keysOf(k)[1], "filter_options");
    EXPECT_EQ(keysOf(k["filter_options"]),
              (std::vector<std::string>{"api_base", "game_modes", "locations", "loaded", "error"}));
    EXPECT_TRUE(k["filter_options"]["locations"]["countries"].is_null());
    EXPECT_EQ(k["filter_options"]["game_modes"][0]["id"], "Surf");
}

TEST(EmitServersUpdated, OnlyAfterThePageLoaded) {
    RecordingHost host;
    App app(std::make_shared<kvtest::ScriptedSource>(), "");
    app.setPushGap(std::chrono::milliseconds(0));
    // The two early calls are dropped, not saved up: after domReady there is one push from the
    // page loading and one from the last call, two in all.
    app.emitServersUpdated();  // no host yet
    app.startup(host);
    app.emitServersUpdated();  // page not loaded
    EXPECT_TRUE(host.events("servers-updated").empty());
    app.domReady(host);  // pushes once
    app.emitServersUpdated();
    auto ev = host.events("servers-updated");
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ojson::parse(ev[0].payload)["status"], "Ready \u2014 no servers loaded.");
}

// ---- hub updates --------------------------------------------------------------------------

struct ThrottleFixture {
    // The steady time of the app, moved only by advance(). The tests can so place an update
    // exactly at a limit without sleeping.
    Clock::time_point now = Clock::now();
    std::shared_ptr<kvtest::IdleStream> hub = std::make_shared<kvtest::IdleStream>();
    // Declared before the app, so it is destroyed after it and the app's host stays valid for as
    // long as the app lives.
    RecordingHost host;
    std::unique_ptr<App> app;
    std::atomic<int> bootstraps{0};

    ThrottleFixture() {
        AppClock c;
        // Reads the fixture's own "now" through this, so the fixture has to stay at one address
        // and must not be copied or moved.
        c.steady = [this] { return now; };
        app = std::make_unique<App>(hub, "", c);
        app->setPushGap(std::chrono::milliseconds(0));  // the hub's own throttle is tested here
        app->setBootstrapDelay(std::chrono::milliseconds(0));
        // Every latency job here is the bootstrap's full run.
        app->setMeasureHosts([this](auto&&...) { bootstraps++; });
        app->startup(host);
        auto st = kvtest::AppPeer::write(*app);
        // Set directly, because domReady would push once and start the stream, and every count in
        // the tests would then begin one higher.
        st->uiReady = true;
    }
    std::size_t pushes() { return host.events("servers-updated").size(); }
    void advance(int ms) { now += std::chrono::milliseconds(ms); }
};

// A status update in the middle of a transfer, 500 of 5000 loaded, connected and without servers.
HubUpdate status(bool warming = true) {
    HubUpdate u;
    u.StatsOnly = true;
    u.Connected = true;
    u.Warming = warming;
    u.Loaded = 500;
    u.Total = 5000;
    return u;
}

// An update that carries one server. Complete stays unset, so it is merged into the shown list; a
// test that wants the list replaced sets it.
HubUpdate snapshot(bool warming, std::int64_t loaded, std::int64_t total) {
    HubUpdate u;
    u.Connected = true;
    u.Warming = warming;
    u.Loaded = loaded;
    u.Total = total;
    u.Servers = {server(1, "127.0.0.1:1")};
    return u;
}

TEST(ApplyHubUpdate, StatusUpdatesAtMostEvery200ms) {
    // The gap counts from the last push, not from the last update: the one at 100 ms is skipped
    // and does not restart the wait, so the one at 200 ms goes out. Exactly 200 ms is enough.
    ThrottleFixture f;
    f.app->applyHubUpdate(status());  // the first counts as long after nothing
    f.advance(100);
    f.app->applyHubUpdate(status());
    EXPECT_EQ(f.pushes(), 1u);
    f.advance(100);
    f.app->applyHubUpdate(status());
    EXPECT_EQ(f.pushes(), 2u);
    // A change of the connected flag is pushed however recent the last push, both ways.
    auto dropped = status();
    dropped.Connected = false;
    f.advance(10);
    f.app->applyHubUpdate(dropped);
    EXPECT_EQ(f.pushes(), 3u);
    f.advance(10);
    // The flag is the same as in the update before and only 10 ms have passed, so this one falls
    // under the normal limit again.
    f.app->applyHubUpdate(dropped);
    EXPECT_EQ(f.pushes(), 3u);
    f.advance(10);
    f.app->applyHubUpdate(status());
    EXPECT_EQ(f.pushes(), 4u);
    // A status update's servers (one batch) are never applied.
    auto batch = status();
    batch.Servers = {server(5, "127.0.0.5:1")};
    f.app->applyHubUpdate(batch);
    EXPECT_TRUE(f.app->serversCopy().empty());
}

TEST(ApplyHubUpdate, WarmingSnapshotsWaitFor500ms) {
    struct Case {
        bool warming;
        std::int64_t loaded, total;
        int sinceMs;
        bool pushed;
        bool connected = true;
    };
    // The first two rows sit on either side of the limit. The other three are pushed after just 10
    // ms, because in each of them something the user waits for has changed.
    const Case cases[] = {
        {true, 100, 5000, 300, false},                                     // merged but not pushed
        {true, 100, 5000, 600, true},       {true, 5000, 5000, 10, true},  // everything loaded
        {false, 100, 5000, 10, true},                                      // not warming: always
        {true, 100, 5000, 10, true, false},  // the hub dropped during the warm-up: at once
    };
    for (const auto& c : cases) {
        // A new fixture for each case, so push times and rows of one case cannot affect the next.
        ThrottleFixture f;
        f.app->applyHubUpdate(status());  // sets the last push time
        f.advance(c.sinceMs);
        auto u = snapshot(c.warming, c.loaded, c.total);
        u.Connected = c.connected;
        f.app->applyHubUpdate(u);
        // One push belongs to the status update that set the time; the second is the snapshot's
        // own.
        EXPECT_EQ(f.pushes(), c.pushed ? 2u : 1u) << c.sinceMs << " " << c.warming;
        // The list is checked for the held-back case too: the limit delays only the push, and the
        // server is merged at once.
        EXPECT_EQ(f.app->serversCopy().size(), 1u);
    }
}

// A partial list (a transfer under way) is merged into the shown one; the hub's whole list takes
// its place, so servers the hub removed leave while measured latencies are kept by address.
TEST(ApplyHubUpdate, WholeListsReplacePartialOnesMerge) {
    ThrottleFixture f;
    // Makes an update that holds the hub's entire list, with the warm-up over and the counts taken
    // from the list. The sizes are read before the list is moved.
    auto whole = [](std::vector<Server> list) {
        HubUpdate u = snapshot(false, std::int64_t(list.size()), std::int64_t(list.size()));
        u.Complete = true;
        u.Servers = std::move(list);
        return u;
    };
    f.app->applyHubUpdate(whole({server(1, "127.0.0.1:1"), server(2, "127.0.0.2:1")}));
    {
        auto st = kvtest::AppPeer::write(*f.app);
        st->ping.results["127.0.0.2:1"] = 42;
    }
    auto partial = snapshot(true, 1, 3);
    // Only server 3 is in this update. As it is partial, servers 1 and 2 stay and the list grows
    // to 3.
    partial.Servers = {server(3, "127.0.0.3:1")};
    f.app->applyHubUpdate(partial);
    EXPECT_EQ(f.app->serversCopy().size(), 3u);

    // Servers 1 and 3 are missing from this complete list and leave. Server 2 arrives without a
    // latency and gets the 42 ms kept under its address.
    f.app->applyHubUpdate(whole({server(2, "127.0.0.2:1"), server(4, "127.0.0.4:1")}));
    auto list = f.app->serversCopy();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].ID, 2);
    EXPECT_EQ(list[0].Ping, 42);
    EXPECT_EQ(list[1].ID, 4);

    // A hub that churns ids never grows the list past its own.
    for (int i = 0; i < 100; ++i)
        f.app->applyHubUpdate(whole({server(100 + i, "127.0.1.1:1")}));
    EXPECT_EQ(f.app->serversCopy().size(), 1u);
    // Going from a warming update to one that is not starts the bootstrap, so background work is
    // ended while the fixture it counts in still exists.
    f.app->shutdownTasks();
}

TEST(ApplyHubUpdate, LatenciesOfAddressesThatLeftArePrunedUnlessAskedAbout) {
    ThrottleFixture f;
    std::vector<Server> list;
    for (int i = 1; i <= 10; ++i)
        list.push_back(server(i, "127.0.0." + std::to_string(i) + ":1"));
    HubUpdate whole = snapshot(false, 10, 10);
    whole.Complete = true;
    whole.Servers = list;
    f.app->applyHubUpdate(whole);
    auto gone = [](int i) {
        return "127.9." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":1";
    };
    // Records latencies for the departed addresses "from" up to but not including "to", and 30 ms
    // for each listed server. The listed ones get no probe mark and no time, which is why the
    // later counts of those hold departed addresses only.
    auto measure = [&](int from, int to) {
        auto st = kvtest::AppPeer::write(*f.app);
        for (int i = from; i < to; ++i) {
            st->ping.results[gone(i)] = 50;
            st->ping.probeDone[gone(i)] = true;
            st->ping.lastAt[gone(i)] = f.now;
        }
        for (const auto& s : list)
            st->ping.results[s.Address] = 30;
    };
    auto held = [&] { return kvtest::AppPeer::read(*f.app)->ping.results.size(); };
    // Up to the slack beyond the list's addresses, nothing is pruned.
    measure(0, int(kPingPruneSlack));
    f.app->applyHubUpdate(whole);
    EXPECT_EQ(held(), 10 + kPingPruneSlack);

    // Past it, whatever left the list goes, but for what the page asked about lately: a row on
    // screen (a favourite the list no longer has) or a server's detail.
    measure(0, 3000);
    f.app->ReportVisibleServers({gone(1)});
    // One minute short of the keeping time passes, then gone(2) is asked about, then two more
    // minutes. gone(1) was thus last asked about one minute longer ago than the limit, while
    // gone(2) is only two minutes old.
    f.advance(int(std::chrono::milliseconds(kPingAskedKeep).count()) - 60'000);
    f.app->ReportVisibleServers({gone(2)});
    f.advance(120'000);  // gone(1) was asked about too long ago
    f.app->applyHubUpdate(whole);
    auto st = kvtest::AppPeer::read(*f.app);
    // The ten listed addresses and gone(2).
    EXPECT_EQ(st->ping.results.size(), 11u);
    EXPECT_TRUE(st->ping.results.contains(gone(2)));
    EXPECT_FALSE(st->ping.results.contains(gone(1)));
    EXPECT_EQ(st->ping.probeDone.size(), 1u);
    EXPECT_EQ(st->ping.lastAt.size(), 1u);
    for (const auto& s : list)
        EXPECT_EQ(st->ping.results.at(s.Address), 30);
    // The record of when gone(1) was asked about goes as well, so these entries do not pile up
    // either.
    EXPECT_EQ(st->ping.askedAt.size(), 1u);
    f.app->shutdownTasks();
}

TEST(ApplyHubUpdate, WarmupEndStartsOneBootstrap) {
    ThrottleFixture f;
    f.app->applyHubUpdate(snapshot(true, 0, 10));
    f.app->applyHubUpdate(snapshot(false, 10, 10));  // ends the warm-up
    f.app->applyHubUpdate(snapshot(false, 10, 10));  // was not warming: nothing
    // Waits up to about a second for the job to run before shutting down, so the shutdown cannot
    // cut it off. The count is checked after the shutdown to catch a second run too.
    for (int i = 0; i < 500 && f.bootstraps.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    f.app->shutdownTasks();
    EXPECT_EQ(f.bootstraps.load(), 1);
}

TEST(ApplyHubUpdate, FilterUpdateClearsErrorAndPushesBoth) {
    ThrottleFixture f;
    auto failed = snapshot(false, 1, 1);
    failed.Connected = false;
    failed.Error = "hub read: EOF";
    f.app->applyHubUpdate(failed);
    EXPECT_EQ(f.app->buildUIState().Error, "hub read: EOF");
    // Drops the pushes of the failed update, so the two events checked below belong to the filter
    // update alone.
    f.host.clear();

    HubUpdate filt;
    filt.FiltersOnly = true;
    filt.Connected = true;
    // One game mode and no locations at all: a single kind of choice is enough for the options to
    // count as loaded.
    filt.FilterMeta = FilterMeta{{{"Surf", "Surf"}}, {}};
    f.app->applyHubUpdate(filt);
    EXPECT_EQ(f.app->buildUIState().Error, "");
    auto names = f.host.events();
    // The rows are pushed as well because the cleared error is part of their state, and they go
    // out before the filters.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].name, "servers-updated");
    EXPECT_EQ(names[1].name, "filters-updated");
    EXPECT_EQ(ojson::parse(names[1].payload)["loaded"], true);

    // No game modes and no countries: not loaded, and the UI state leaves the key out.
    filt.FilterMeta = FilterMeta{};
    f.app->applyHubUpdate(filt);
    EXPECT_EQ(ojson::parse(f.host.events("filters-updated").back().payload)["loaded"], false);
    EXPECT_FALSE(ojson::parse(toJSON(f.app->buildUIState())).contains("filter_options"));
}

TEST(FilterOptions, RestLoadComposesBothErrors) {
    auto src = std::make_shared<kvtest::ScriptedSource>();
    src->modes = fail("api /api/gamemodes returned status 500");
    src->locations = fail("api /api/locations returned status 502");
    RecordingHost host;
    App app(src, "http://127.0.0.1:9780");
    app.startup(host);
    app.domReady(host);
    // Both requests are made even though the first fails, and the two errors are joined by a
    // semicolon, each with the name of its part in front.
    FilterOptions f = app.RefreshFilterOptions();
    EXPECT_EQ(f.Error,
              "gamemodes: api /api/gamemodes returned status 500; locations: api "
              "/api/locations returned status 502");
    EXPECT_FALSE(f.Loaded);
    EXPECT_EQ(f.APIBase, "http://127.0.0.1:9780");
    // Loading the page sends no filter event here, so this one comes from the refresh. It goes out
    // even on failure, which lets the page show the error.
    EXPECT_EQ(host.events("filters-updated").size(), 1u);
    auto calls = host.calls();
    // The same text also reaches the host as a warning.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "warn:filter options: " + f.Error),
              calls.end());

    // One side failing keeps what the other returned, not loaded.
    src->modes = std::vector<GameMode>{{"Surf", "Surf"}};
    f = app.RefreshFilterOptions();
    EXPECT_EQ(f.Error, "locations: api /api/locations returned status 502");
    EXPECT_EQ(f.GameModes.size(), 1u);
    EXPECT_FALSE(f.Loaded);
}

TEST(FilterOptions, HubCacheBeforeAndAfterTheHubSentThem) {
    // Nothing connects this provider; the hub's message is handed to it below. It has no REST
    // provider to fall back on.
    auto hub = std::make_shared<HubProvider>("http://127.0.0.1:1", "", nullptr);
    App app(hub, "http://127.0.0.1:9780");
    // With a hub, the refresh answers from what the hub has sent so far and fetches nothing, so
    // before the first message it can only report that it is waiting.
    FilterOptions before = app.RefreshFilterOptions();
    EXPECT_EQ(before.Error, "waiting for filter options from hub");
    EXPECT_FALSE(before.Loaded);

    hub->handleMessage(R"({"type":"filter_options","game_modes":[{"id":"Surf","name":"Surf"}],
        "locations":{"countries":[{"code":"de","name":"Germany","count":3}],"regions":["Europe"]}})");
    FilterOptions after = app.RefreshFilterOptions();
    EXPECT_TRUE(after.Loaded);
    EXPECT_EQ(after.Error, "");
    EXPECT_EQ(after.Locations.Countries.at(0).Count, 3);
}

TEST(QuitPreparation, StopsTheHubStream) {
    auto hub = std::make_shared<kvtest::IdleStream>();
    RecordingHost host;
    App app(hub, "");
    app.startup(host);
    app.domReady(host);  // starts the stream, which waits for its cancellation
    {
        auto st = kvtest::AppPeer::read(app);
        // Makes sure the stream was really started; otherwise the check after prepareQuit would
        // pass without showing anything.
        ASSERT_TRUE(st->streamCancel.has_value());
    }
    app.prepareQuit();
    auto st = kvtest::AppPeer::read(app);
    EXPECT_FALSE(st->streamCancel.has_value());
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

TEST(UIStateRows, DistanceFromTheUsersPosition) {
    kvtest::SimProcess sim({"--servers", "1", "--geo", "52.52,13.405"});
    App app(std::make_shared<kvtest::ScriptedSource>(), "");
    app.setPushGap(std::chrono::milliseconds(0));
    {
        auto st = kvtest::AppPeer::write(app);
        // Three cases of distance: a server with coordinates, one with only a distance from the
        // service, and one with a zero latitude next to a distance of its own. Only the first may
        // get a computed value.
        auto hub = server(1, "127.0.0.1:1");
        hub.Latitude = 48.8566;
        hub.Longitude = 2.3522;
        auto rest = server(2, "127.0.0.2:1");
        rest.DistanceKm = 12.5;
        auto zero = server(3, "127.0.0.3:1");
        zero.Latitude = 0;
        zero.Longitude = 2.0;
        zero.DistanceKm = 7;
        st->servers = {hub, rest, zero};
    }
    // Without the user's position nothing can be computed: the first server has no distance and
    // the second shows the service's.
    auto before = app.buildUIState();
    EXPECT_FALSE(before.UserGeoReady);
    EXPECT_EQ(before.Servers[0].DistanceKm, std::nullopt);
    EXPECT_EQ(before.Servers[1].DistanceKm, 12.5);

    RecordingHost host;
    app.startup(host);
    app.domReady(host);
    // Called directly with the simulator's address, as the app was built with an empty one and
    // does no lookup of its own.
    app.resolveUserGeo(sim.base());
    auto after = app.buildUIState();
    EXPECT_TRUE(after.UserGeoReady);
    // Stops the test if there is no distance, since the next line reads the value. From 52.52,
    // 13.405 to 48.8566, 2.3522 it is about 877.46 km.
    ASSERT_TRUE(after.Servers[0].DistanceKm);
    EXPECT_NEAR(*after.Servers[0].DistanceKm, 877.46, 0.01);
    EXPECT_EQ(after.Servers[1].DistanceKm, 12.5);  // the service's value, no coordinates
    EXPECT_EQ(after.Servers[2].DistanceKm, 7);     // a zero coordinate: the own value
    // The position arriving pushes the rows again.
    EXPECT_EQ(host.events("servers-updated").size(), 2u);
    // Starting up with no service address had set this flag, as the last check of the next test
    // shows, so a position that arrives later has to clear it.
    EXPECT_FALSE(after.UserGeoFailed);
}

// A lookup that ends without a position says so, so the page stops announcing that it is loading.
TEST(UIStateRows, LocationLookupThatFailsIsReported) {
    kvtest::SimProcess sim({"--servers", "1", "--fault", "geo:status=500"});
    RecordingHost host;
    App app(std::make_shared<kvtest::ScriptedSource>(), "");
    app.setPushGap(std::chrono::milliseconds(0));
    // startup is left out on purpose: with an empty address it would report the lookup as failed
    // at once, and the flag could not be seen to change.
    app.domReady(host);
    EXPECT_FALSE(app.buildUIState().UserGeoFailed);
    app.resolveUserGeo(sim.base());
    auto ui = app.buildUIState();
    EXPECT_FALSE(ui.UserGeoReady);
    EXPECT_TRUE(ui.UserGeoFailed);
    // One push from the page loading and one from the failed lookup. Without the second, the page
    // would not learn that the wait is over.
    ASSERT_EQ(host.events("servers-updated").size(), 2u);
    EXPECT_NE(host.events("servers-updated").back().payload.find("\"user_geo_failed\":true"),
              std::string::npos);

    // With no geolocation service configured there is no lookup to wait for.
    RecordingHost bare;
    App none(std::make_shared<kvtest::ScriptedSource>(), "");
    none.startup(bare);
    EXPECT_TRUE(none.buildUIState().UserGeoFailed);
}

}  // namespace
}  // namespace kv
