// The delta form of "servers-updated": a page that applies each push to what it holds ends with
// exactly the rows the whole state would have given, whatever shape the change had.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "app/ui_delta.h"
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
        {"most rows changed: the whole is smaller", base,
         with(base,
              [](auto& r) {
                  for (auto& x : r)
                      x.Ping += 1;
              }),
         Form::Whole},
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
    auto after = before;
    after[4].PlayersLabel = "3/32";
    after.erase(after.begin() + 1);
    after.push_back(row(12));
    RowSet s = cache.update(after);
    ASSERT_FALSE(s.repeated);
    ASSERT_EQ(s.changed.size(), 1u);
    EXPECT_EQ(s.rows[s.changed[0]]->row.Address, before[4].Address);
    ASSERT_EQ(s.added.size(), 1u);
    EXPECT_EQ(s.rows[s.added[0]]->row.ID, 12);
    EXPECT_EQ(s.removed, std::vector<std::string>{before[1].Address});
    // Rows that stayed are the ones built before, JSON and all.
    EXPECT_EQ(s.rows[0], first.rows[0]);
    EXPECT_EQ(s.rows[8], first.rows[9]);
}

// The rows the cache keeps for the App's state are the rows the whole state would build, after
// any change of what a row shows; a change of nothing a row shows builds nothing.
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
    };
    auto first = [](auto f) { return [f](AppState& st) { f(st.servers[0]); }; };
    const Change changes[] = {
        {"nothing", [](AppState&) {}, 0},
        {"id", first([](Server& s) { s.ID = 99; }), 1},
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
        {"a measurement", [](AppState& st) { st.ping.results[st.servers[1].Address] = 30; }, 1},
        {"a probe that found nothing",
         [](AppState& st) { st.ping.probeDone[st.servers[3].Address] = true; }, 1},
        {"the directory's latency under a measurement of ours",
         [](AppState& st) { st.servers[2].Ping = 90; }, 0},
        {"the user's position: every distance moves",
         [](AppState& st) {
             st.userGeoReady = true;
             st.userLat = 52.5;
             st.userLon = 13.4;
         },
         6},
        {"the directory's distance, with the user's position",
         first([](Server& s) { s.DistanceKm = 13.0; }), 0},
    };
    RowCache cache;
    cache.update(st);
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        c.apply(st);
        RowSet s = cache.update(st);
        EXPECT_EQ(s.changed.size() + s.added.size() + s.removed.size(), c.rowsChanged);
        ASSERT_EQ(s.rows.size(), st.servers.size());
        const UserPosition user{st.userGeoReady, st.userLat, st.userLon};
        for (std::size_t i = 0; i < st.servers.size(); ++i) {
            ServerRow expected = toServerRow(st.servers[i], st.ping, user);
            EXPECT_EQ(s.rows[i]->row, expected) << i;
            EXPECT_EQ(s.rows[i]->json, toJSON(expected)) << i;
        }
    }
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
