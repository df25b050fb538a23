// The delta form of "servers-updated": a page that applies each push to what it holds ends with
// exactly the rows the whole state would have given, whatever shape the change had.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "app/app.h"
#include "app/ui_delta.h"
#include "fakes.h"
#include "support/app_peer.h"
#include "support/page_model.h"

namespace kv {
namespace {

using kvtest::PageModel;
using json = nlohmann::json;

ServerRow row(int i, std::int64_t ping = 20, std::string name = "") {
    ServerRow r;
    r.ID = i;
    r.Address = "127.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + ":27015";
    r.Name = name.empty() ? "server " + std::to_string(i) : std::move(name);
    r.Ping = ping;
    r.PingLabel = std::to_string(ping) + " ms";
    r.Online = true;
    r.Status = 1;
    return r;
}

std::vector<ServerRow> rows(int from, int to) {
    std::vector<ServerRow> out;
    for (int i = from; i < to; ++i)
        out.push_back(row(i));
    return out;
}

UIState state(std::vector<ServerRow> r) {
    UIState s;
    s.Servers = std::move(r);
    s.Count = static_cast<std::int64_t>(s.Servers.size());
    s.Status = "Connected to hub";
    s.HubConnected = true;
    return s;
}

// The rows of a whole state, keyed as the page keys them.
std::map<std::string, json> wholeRows(const std::vector<ServerRow>& r) {
    std::map<std::string, json> out;
    for (const auto& x : r)
        out[x.Address] = json::parse(toJSON(x));
    return out;
}

enum class Form { Delta, Whole };

struct Tick {
    const char* what;
    std::vector<ServerRow> before, after;
    Form form;
};

std::vector<ServerRow> with(std::vector<ServerRow> r, auto&& change) {
    change(r);
    return r;
}

TEST(UiDelta, EveryTickShapeGivesTheWholeStatesRows) {
    const auto base = rows(0, 40);
    const Tick ticks[] = {
        {"nothing changed", base, base, Form::Delta},
        {"adds", base, with(base, [](auto& r) { r.push_back(row(40)), r.push_back(row(41)); }),
         Form::Delta},
        {"removes", base, with(base, [](auto& r) { r.erase(r.begin() + 3, r.begin() + 6); }),
         Form::Delta},
        {"changes", base,
         with(base,
              [](auto& r) {
                  r[2].Ping = 99;
                  r[7].Name = "renamed";
                  r[9].DistanceKm = 120.5;
                  r[11].Rank = 3;
              }),
         Form::Delta},
        {"reorders", base, with(base, [](auto& r) { std::reverse(r.begin(), r.end()); }),
         Form::Delta},
        {"adds, removes and changes at once", base,
         with(base,
              [](auto& r) {
                  r.erase(r.begin());
                  r[4].Map = "de_inferno";
                  r.push_back(row(77));
                  std::swap(r[1], r[20]);
              }),
         Form::Delta},
        {"a server moved to another address", base,
         with(base, [](auto& r) { r[5].Address = "127.9.9.9:27015"; }), Form::Delta},
        {"everything emptied", base, {}, Form::Whole},
        {"from nothing", {}, base, Form::Whole},
        {"every row changed a little: the patches are smaller", base,
         with(base,
              [](auto& r) {
                  for (auto& x : r)
                      x.Ping += 1;
              }),
         Form::Delta},
        {"most rows replaced by new servers: the whole is smaller", base,
         with(base, [](auto& r) { r = rows(100, 139); }), Form::Whole},
        {"a duplicate address now", base, with(base, [](auto& r) { r.push_back(row(3, 60)); }),
         Form::Whole},
        {"a duplicate address before", with(base, [](auto& r) { r.push_back(row(3, 50)); }), base,
         Form::Whole},
        {"two new rows with the same address", base,
         with(base,
              [](auto& r) {
                  r.push_back(row(90));
                  r.push_back(row(90, 55));
              }),
         Form::Whole},
    };
    for (const auto& t : ticks) {
        SCOPED_TRACE(t.what);
        PushComposer c;
        c.setPageTakesDeltas();
        PageModel page;
        ASSERT_TRUE(page.take(json::parse(c.push(state(t.before)))));
        json p = json::parse(c.push(state(t.after)));
        EXPECT_EQ(p.value("delta", false), t.form == Form::Delta);
        ASSERT_TRUE(page.take(p));
        EXPECT_EQ(page.rows, wholeRows(t.after));
        EXPECT_EQ(page.fields["count"], static_cast<std::int64_t>(t.after.size()));
        EXPECT_EQ(page.fields["status"], "Connected to hub");
    }
}

TEST(UiDelta, TheCacheNamesOnlyWhatChanged) {
    RowCache cache;
    auto before = rows(0, 10);
    RowSet first = cache.update(before);
    EXPECT_EQ(first.added.size(), 10u);
    const auto firstRows = cache.rows();
    auto after = before;
    after[4].PlayersLabel = "3/32";
    after.erase(after.begin() + 1);
    after.push_back(row(12));
    RowSet s = cache.update(after);
    ASSERT_FALSE(s.repeated);
    ASSERT_EQ(s.changed.size(), 1u);
    EXPECT_EQ(s.changed[0]->row.Address, before[4].Address);
    ASSERT_EQ(s.added.size(), 1u);
    EXPECT_EQ(s.added[0]->row.ID, 12);
    EXPECT_EQ(s.removed, std::vector<std::string>{before[1].Address});
    // Rows that stayed are the ones built before, JSON and all.
    const auto rows = cache.rows();
    ASSERT_EQ(rows.size(), 10u);
    EXPECT_EQ(rows[0], firstRows[0]);
    EXPECT_EQ(rows[8], firstRows[9]);
}

// The rows the cache keeps for the App's state are the rows the whole state would build, after
// any change of what a row shows, when it looks at the marked server alone; a change of nothing a
// row shows builds nothing.
TEST(UiDelta, CachedRowsFollowEveryFieldARowShows) {
    AppState st;
    for (int i = 0; i < 6; ++i) {
        Server s;
        s.ID = i + 1;
        s.Name = "server " + std::to_string(i);
        s.Map = "de_dust2";
        s.Address = "127.0.0." + std::to_string(i + 1) + ":27015";
        s.Mod = "Surf";
        s.OnlinePlayers = 5;
        s.MaxPlayers = 32;
        s.Bots = 1;
        s.Location = "de";
        s.RegionName = "Germany";
        s.Continent = "Europe";
        s.Latitude = 50.0;
        s.Longitude = 8.0;
        s.DistanceKm = 300.0;
        s.Status = 1;
        s.Rank = i + 1;
        st.servers.push_back(s);
    }
    st.ping.results[st.servers[2].Address] = 40;
    st.ping.probeDone[st.servers[2].Address] = true;

    struct Change {
        const char* what;
        std::function<void(AppState&)> apply;
        std::size_t rowsChanged;
        std::size_t looked = 1;  // servers looked at: the one written
    };
    // Each write names the address it touched, as the App's writers do.
    auto first = [](auto f) {
        return [f](AppState& st) {
            f(st.servers[0]);
            st.rowMarks.touch(st.servers[0].Address);
        };
    };
    auto at = [](int i, auto f) {
        return [i, f](AppState& st) {
            f(st, st.servers[i].Address);
            st.rowMarks.touch(st.servers[i].Address);
        };
    };
    const Change changes[] = {
        {"nothing", [](AppState&) {}, 0, 0},
        // Not a write the App makes (ids are kept in place), but one the cache survives: the
        // server is not found where it was, so every server from there on is looked at.
        {"id", first([](Server& s) { s.ID = 99; }), 1, 6},
        {"name", first([](Server& s) { s.Name = "renamed"; }), 1},
        {"map", first([](Server& s) { s.Map = "de_inferno"; }), 1},
        {"mode", first([](Server& s) { s.Mod = "Arena"; }), 1},
        {"players", first([](Server& s) { s.OnlinePlayers = 6; }), 1},
        {"slots", first([](Server& s) { s.MaxPlayers = 24; }), 1},
        {"bots", first([](Server& s) { s.Bots = 0; }), 1},
        {"the directory's latency", first([](Server& s) { s.Ping = 77; }), 1},
        {"country", first([](Server& s) { s.Location = "fr"; }), 1},
        {"region", first([](Server& s) { s.RegionName = "France"; }), 1},
        {"continent", first([](Server& s) { s.Continent = "Asia"; }), 1},
        {"position, without the user's position", first([](Server& s) { s.Latitude = 40.0; }), 0},
        {"the directory's distance, without the user's position",
         first([](Server& s) { s.DistanceKm = 12.0; }), 1},
        {"status", first([](Server& s) { s.Status = 0; }), 1},
        {"rank", first([](Server& s) { s.Rank.reset(); }), 1},
        {"a measurement", at(1, [](AppState& st, auto& a) { st.ping.results[a] = 30; }), 1},
        {"a probe that found nothing",
         at(3, [](AppState& st, auto& a) { st.ping.probeDone[a] = true; }), 1},
        {"the directory's latency under a measurement of ours",
         at(2, [](AppState& st, auto&) { st.servers[2].Ping = 90; }), 0},
        {"the user's position: every distance moves",
         [](AppState& st) {
             st.userGeoReady = true;
             st.userLat = 52.5;
             st.userLon = 13.4;
         },
         6, 6},
        {"the directory's distance, with the user's position",
         first([](Server& s) { s.DistanceKm = 13.0; }), 0},
    };
    RowCache cache;
    cache.update(st);
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        c.apply(st);
        std::map<std::string, json> held;
        for (const auto& r : cache.rows())
            held[r->row.Address] = json::parse(r->json);
        RowSet s = cache.update(st);
        EXPECT_EQ(s.changed.size() + s.added.size() + s.removed.size(), c.rowsChanged);
        EXPECT_EQ(s.looked, c.looked);
        // A changed row goes as a patch: its address and exactly the fields that differ, which
        // merged into the row before give the row now.
        const json patches = json::parse("[" + s.patches + "]");
        ASSERT_EQ(patches.size(), s.changed.size());
        for (std::size_t i = 0; i < s.changed.size(); ++i) {
            json before = held.at(s.changed[i]->row.Address);
            const json now = json::parse(s.changed[i]->json);
            const json& patch = patches[i];
            EXPECT_EQ(patch["address"], now["address"]);
            for (const auto& [key, value] : patch.items()) {
                if (key != "address") {
                    EXPECT_NE(before[key], value) << key;
                }
            }
            before.update(patch);
            EXPECT_EQ(before, now);
            EXPECT_LT(patch.size(), now.size());
        }
        const auto rows = cache.rows();
        ASSERT_EQ(rows.size(), st.servers.size());
        const UserPosition user{st.userGeoReady, st.userLat, st.userLon};
        for (std::size_t i = 0; i < st.servers.size(); ++i) {
            ServerRow expected = toServerRow(st.servers[i], st.ping, user);
            EXPECT_EQ(rows[i]->row, expected) << i;
            EXPECT_EQ(rows[i]->json, toJSON(expected)) << i;
        }
    }
}

// Every write the App makes to its list and its latency bookkeeping names what it touched: after
// any mix of them, the rows the cache made looking at the marked servers alone are the rows a
// whole new build gives, in the same order, and the change it named brings a page holding the
// rows before to them. Writes go through the App's own paths: hub lists, ticks and transfers,
// latency runs, a refreshed detail (its measurement and the directory's values).
TEST(UiDelta, MarkedRowsFollowEveryWriteOfTheApp) {
    App app(std::make_shared<kvtest::IdleStream>(), "http://127.0.0.1:1");
    std::mt19937 rnd(21);
    auto pick = [&](int n) { return int(rnd() % unsigned(n)); };
    auto address = [](int host) { return "127.2.0." + std::to_string(host + 1) + ":27015"; };

    std::map<std::string, std::int64_t> answers;  // what the latency engine measures next
    app.setMeasureHosts([&](const ContextPtr&, const std::vector<std::string>& targets, int,
                            const std::function<void(const std::string&, std::int64_t)>& got) {
        for (const auto& t : targets)
            if (auto it = answers.find(t); it != answers.end()) got(t, it->second);
    });
    std::int64_t detailMs = 0;
    app.setMeasureAddress([&](const std::string&) -> Result<std::int64_t> { return detailMs; });
    app.setDetailDeadline(std::chrono::milliseconds(100));

    auto randomServer = [&](std::int64_t id, int host) {
        Server s = kvtest::server(id, address(host), pick(6) ? 1 : 0);
        s.Name = "server " + std::to_string(id) + "/" + std::to_string(pick(3));
        s.Map = pick(2) ? "de_dust2" : "de_inferno";
        s.OnlinePlayers = pick(4) * 8;
        s.Ping = pick(3) ? 0 : 30 + pick(50);
        if (pick(2)) s.DistanceKm = 100.0 * pick(5);
        return s;
    };
    auto listed = [&] { return kvtest::AppPeer::read(app)->servers; };
    auto hub = [&](HubUpdate u) {
        u.Connected = true;
        app.applyHubUpdate(std::move(u));
    };
    auto ping = [&] {
        answers.clear();
        for (const auto& s : listed())
            if (pick(3)) answers[s.Address] = std::vector<std::int64_t>{0, 1, 20, 45, 300}[pick(5)];
        app.startPingMeasurement();
        while (kvtest::AppPeer::read(app)->pingFullRunning)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };

    RowCache cache;
    std::map<std::string, std::string> page;  // what a page applying every change holds
    int marked = 0, steps = 0;
    bool wasRepeated = false;
    const std::vector<std::string> ops = {"whole list",  "tick",   "tick",
                                          "tick",        "tick",   "transfer batch",
                                          "latency run", "detail", "status"};
    for (int step = 0; step < 400; ++step) {
        const std::string op = step == 0 ? "whole list" : ops[pick(int(ops.size()))];
        SCOPED_TRACE(std::to_string(step) + ": " + op);
        const auto before = listed();
        if (op == "whole list") {
            HubUpdate u;
            u.Complete = true;
            for (int id = 1; id <= 60; ++id)
                if (pick(4)) u.Servers.push_back(randomServer(id, id));
            hub(std::move(u));
        } else if (op == "tick" || op == "transfer batch") {
            HubUpdate u;
            u.Delta = op == "tick";
            for (int n = pick(6); n > 0; --n) {
                // Mostly a listed server changed; or a new one, or one moved to another address
                // (now and then one already listed: the list then holds an address twice).
                const bool known = !before.empty() && pick(4);
                const std::int64_t id = known ? before[pick(int(before.size()))].ID : 1 + pick(90);
                const int host = pick(8) ? int(id) : pick(8) ? 100 + pick(150) : pick(95);
                u.Servers.push_back(randomServer(id, host));
            }
            if (u.Delta)
                for (int n = pick(3); n > 0; --n)
                    u.Removed.push_back(!before.empty() && pick(3)
                                            ? before[pick(int(before.size()))].ID
                                            : 1 + pick(90));
            hub(std::move(u));
        } else if (op == "latency run") {
            ping();
        } else if (op == "detail" && !before.empty()) {
            const Server& s = before[pick(int(before.size()))];
            detailMs = std::vector<std::int64_t>{0, 1, 77}[pick(3)];
            if (pick(2)) {
                app.RefreshServerDetail(s.Address);
            } else {
                APIServerDetail d;
                d.Name = pick(2) ? "from the directory" : "";
                d.Map = "cs_office";
                d.OnlinePlayers = pick(30);
                d.MaxPlayers = 32;
                d.Status = pick(2);
                kvtest::AppPeer::mergeRemoteServer(app, s.Address, pick(2) ? 66 : 0, d);
            }
        } else if (op == "status") {
            HubUpdate u;
            u.StatsOnly = true;
            hub(std::move(u));
        }

        // Pushes are paced (and none go while the window is hidden): writes pile up between.
        if (pick(3) == 0) continue;
        RowSet s = cache.update(*kvtest::AppPeer::read(app));
        const UIState fresh = app.buildUIState();
        const auto rows = cache.rows();
        ASSERT_EQ(rows.size(), fresh.Servers.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            ASSERT_EQ(rows[i]->row, fresh.Servers[i]) << i;
            ASSERT_EQ(rows[i]->json, toJSON(fresh.Servers[i])) << i;
        }
        // A list with an address twice goes whole, and so does the one after it (as the
        // composer sends them): the page cannot tell which of the two rows it kept.
        const bool whole = s.repeated || wasRepeated;
        wasRepeated = s.repeated;
        if (whole) {
            page.clear();
            for (const auto& r : rows)
                page[r->row.Address] = r->json;
            continue;
        }
        for (const auto& a : s.removed)
            EXPECT_EQ(page.erase(a), 1u) << a;
        for (const auto& r : s.added)
            EXPECT_TRUE(page.emplace(r->row.Address, r->json).second) << r->row.Address;
        for (const auto& r : s.changed) {
            ASSERT_TRUE(page.contains(r->row.Address)) << r->row.Address;
            page[r->row.Address] = r->json;
        }
        std::map<std::string, std::string> want;
        for (const auto& r : fresh.Servers)
            want[r.Address] = toJSON(r);
        for (const auto& [a, json] : want)
            EXPECT_EQ(page.contains(a) ? page[a] : "(none)", json) << a;
        for (const auto& [a, json] : page)
            EXPECT_TRUE(want.contains(a)) << a << " stayed";
        ASSERT_FALSE(HasFailure());
        ++steps;
        if (s.looked < rows.size()) ++marked;
    }
    // Most updates looked at the marked servers only (whole lists, addresses twice and the
    // updates after them look at all).
    EXPECT_GT(marked, steps / 2);
}

// A server the hub removed and sent again at another address before the next push ends where
// it was (the end of the list), with the id it had: it is looked at, not taken for the server
// that was there.
TEST(UiDelta, AServerRemovedAndBackBeforeThePushIsLookedAt) {
    AppState st;
    auto tick = [&](std::vector<Server> upserts, std::vector<std::int64_t> removed) {
        HubUpdate u;
        u.Delta = true;
        u.Servers = std::move(upserts);
        u.Removed = std::move(removed);
        applyHubList(st.servers, st.ping, st.rowMarks, std::move(u), Clock::now());
    };
    tick({kvtest::server(1, "127.3.0.1:27015"), kvtest::server(2, "127.3.0.2:27015")}, {});
    RowCache cache;
    cache.update(st);
    tick({}, {2});
    tick({kvtest::server(2, "127.3.0.9:27015")}, {});
    RowSet s = cache.update(st);
    EXPECT_LT(s.looked, 2u);
    ASSERT_EQ(s.added.size(), 1u);
    EXPECT_EQ(s.added[0]->row.Address, "127.3.0.9:27015");
    EXPECT_EQ(s.removed, std::vector<std::string>{"127.3.0.2:27015"});
    const auto rows = cache.rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1]->row, toServerRow(st.servers[1], st.ping, {}));
}

TEST(UiDelta, VersionsChainAndWholeStatesComeWhenTheyMust) {
    PushComposer c;
    PageModel page;
    auto list = rows(0, 30);

    // A page that has not said it takes deltas gets whole states only, each with its version.
    json p1 = json::parse(c.push(state(list)));
    EXPECT_FALSE(p1.contains("delta"));
    EXPECT_EQ(p1["version"], 1);
    json p2 = json::parse(c.push(state(list)));
    EXPECT_FALSE(p2.contains("delta"));
    EXPECT_EQ(p2["version"], 2);
    ASSERT_TRUE(page.take(p2));

    // Once it says so, the next pushes are deltas on the version before them.
    c.setPageTakesDeltas();
    list[3].Ping = 70;
    json p3 = json::parse(c.push(state(list)));
    EXPECT_EQ(p3["delta"], true);
    EXPECT_EQ(p3["base"], 2);
    EXPECT_EQ(p3["version"], 3);
    ASSERT_TRUE(page.take(p3));
    list[4].Ping = 71;
    json p4 = json::parse(c.push(state(list)));
    EXPECT_EQ(p4["base"], 3);
    ASSERT_TRUE(page.take(p4));
    EXPECT_EQ(page.rows, wholeRows(list));

    // A delta skipped (lost, or the page on another version) is refused, not drawn.
    list[5].Ping = 72;
    json skipped = json::parse(c.push(state(list)));
    list[6].Ping = 73;
    json next = json::parse(c.push(state(list)));
    EXPECT_EQ(next["base"], skipped["version"]);
    EXPECT_FALSE(page.take(next));

    // An answer is whole with the next version, and the push after it is whole too: the page
    // may take the answer before or after pushes already on their way.
    UIState answer = state(list);
    c.answer(answer);
    EXPECT_EQ(answer.Version, 7u);
    ASSERT_TRUE(page.take(json::parse(toJSON(answer))));
    json afterAnswer = json::parse(c.push(state(list)));
    EXPECT_FALSE(afterAnswer.contains("delta"));
    EXPECT_EQ(afterAnswer["version"], 8);
    ASSERT_TRUE(page.take(afterAnswer));

    // A REST refresh replaced the list: whole.
    list[8].Ping = 74;
    c.listReplaced();
    json afterRefresh = json::parse(c.push(state(list)));
    EXPECT_FALSE(afterRefresh.contains("delta"));
    ASSERT_TRUE(page.take(afterRefresh));

    // A reloaded page holds nothing: its first push is whole. It may have said that it takes
    // deltas before its load was reported (its script asks as soon as it runs), so the next
    // push is a delta again.
    c.pageLoaded();
    json afterReload = json::parse(c.push(state(list)));
    EXPECT_FALSE(afterReload.contains("delta"));
    EXPECT_EQ(afterReload["version"], 10);
    PageModel reloaded;
    ASSERT_TRUE(reloaded.take(afterReload));
    list[5].Ping = 99;
    json afterTick = json::parse(c.push(state(list)));
    EXPECT_TRUE(afterTick.contains("delta"));
    ASSERT_TRUE(reloaded.take(afterTick));
    EXPECT_EQ(reloaded.rows, wholeRows(list));
}

TEST(UiDelta, FilterChoicesGoOnlyWhenTheyChanged) {
    PushComposer c;
    c.setPageTakesDeltas();
    PageModel page;
    auto s = state(rows(0, 20));
    FilterOptions f;
    f.Loaded = true;
    f.GameModesSet = true;
    f.GameModes = {{"Surf", "Surf"}};
    s.FilterOptions = f;
    ASSERT_TRUE(page.take(json::parse(c.push(s))));
    json same = json::parse(c.push(s));
    EXPECT_EQ(same["delta"], true);
    EXPECT_FALSE(same.contains("filter_options"));
    s.FilterOptions->GameModes.push_back({"Arena", "Arena"});
    json changed = json::parse(c.push(s));
    EXPECT_EQ(changed["delta"], true);
    EXPECT_EQ(changed["filter_options"]["game_modes"].size(), 2u);
    // Choices that went away can only be said by a whole state, which leaves them out.
    s.FilterOptions.reset();
    json gone = json::parse(c.push(s));
    EXPECT_FALSE(gone.contains("delta"));
    EXPECT_FALSE(gone.contains("filter_options"));
}

}  // namespace
}  // namespace kv
