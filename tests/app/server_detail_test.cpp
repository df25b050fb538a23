// The detail of one server against the real simulator: the list's values, the directory's
// current ones, the players and what a refresh reports as changed.
#include <gtest/gtest.h>

#include <cctype>
#include <future>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "directory/korvane_provider.h"
#include "fakes.h"
#include "support/app_peer.h"
#include "support/recording_host.h"
#include "support/sim_process.h"

namespace kv {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// One simulator process serves the whole suite, and each test builds its own App on it. The App's
// list is a copy fetched once in SetUp, while details and players come live from the simulator. A
// test can therefore change a server with set() and know that the list still holds the old values,
// which is what the refresh tests compare.
class ServerDetailTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        sim_ =
            new kvtest::SimProcess({"--servers", "80", "--seed", "11", "--delta-interval-ms", "0"});
    }
    // The pointer is cleared as well as freed, so nothing is left pointing at the ended process;
    // SetUpTestSuite assigns a new one if the suite runs again.
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
    }

    // The reset comes first, so that values and faults set by an earlier test are gone before the
    // list is fetched. A failed fetch ends SetUp with a fatal failure, and gtest then skips the
    // test body but still runs TearDown.
    void SetUp() override {
        sim_->get("/_sim/reset");
        KorvaneProvider rest(sim_->base());
        auto list = rest.Fetch(Context::background());
        ASSERT_TRUE(list) << list.error().text();
        listed_ = *list;
        auto src = std::make_shared<kvtest::ScriptedSource>();
        src->next = listed_;
        app_ = std::make_unique<App>(src, sim_->base());
        // Stands in for the real latency measurement. It records the address before it answers, so
        // failed measurements are counted too. Without a measureWith_ from the test, every
        // measurement fails.
        app_->setMeasureAddress([this](const std::string& a) -> Result<std::int64_t> {
            measured_.push_back(a);
            if (measureWith_) return measureWith_(a);
            return fail("unreachable");
        });
        app_->RefreshServers();
    }
    void TearDown() override { sim_->get("/_sim/reset"); }

    // An online server with at least `humans` human players and room for more.
    Server onlineServer(std::int64_t humans = 1, std::size_t skip = 0) const {
        // The skip test stands last in the condition, so only suitable servers use it up: with
        // skip = 1 the first match lowers it to 0 and is passed over, and the second is returned.
        // The limit of 14 leaves room for the 12 players that the refresh cases set.
        for (const auto& s : listed_)
            if (s.Status == 1 && s.OnlinePlayers - s.Bots >= humans && s.MaxPlayers >= 14 &&
                skip-- == 0)
                return s;
        // This failure is not fatal: the test goes on with an empty Server and is reported as
        // failed.
        ADD_FAILURE() << "no such server in the world";
        return {};
    }
    // Asks the simulator directly, past the App, to get the expected players. The call uses the
    // same endpoint as the App, so it must stay outside any pair of stats() readings.
    static json playersOf(const std::string& address) {
        return json::parse(sim_->get("/api/server/" + address + "/players"))["players"];
    }
    static json stats() { return json::parse(sim_->get("/_sim/stats"))["requests"]; }
    // The query goes into the URL as it is, so its values must already be encoded. Fields it
    // doesn't name keep their values, which lets two calls build up one state.
    void set(const Server& s, const std::string& query) {
        sim_->get("/_sim/set?id=" + std::to_string(s.ID) + "&" + query);
    }

    static kvtest::SimProcess* sim_;
    std::vector<Server> listed_;
    // Declared before the App: the App's threads may still call the host while it ends.
    kvtest::RecordingHost host_;
    std::unique_ptr<App> app_;
    // Addresses in the order the App asked to measure them, exactly as the App passed them.
    std::vector<std::string> measured_;
    // Empty means that the measurement fails. The tests' lambdas capture locals by reference, so a
    // hook must be set anew for each case that refreshes.
    std::function<Result<std::int64_t>(const std::string&)> measureWith_;
};
kvtest::SimProcess* ServerDetailTest::sim_ = nullptr;

TEST_F(ServerDetailTest, DetailShowsTheRowAndThePlayersWithOneRequest) {
    Server s = onlineServer(2);
    {
        // The inner block ends the write access before the App is called, since the App needs the
        // same state. The 37 stored here is the only possible source of the latency expected
        // below, because nothing is measured.
        auto st = kvtest::AppPeer::write(*app_);
        st->ping.results[s.Address] = 37;
    }
    json before = stats();
    ServerDetailView v = app_->GetServerDetail(s.Address);
    // Read before playersOf() is called further down, whose own request would otherwise make the
    // difference 2.
    json after = stats();

    EXPECT_EQ(v.ID, s.ID);
    EXPECT_EQ(v.Name, s.Name);
    EXPECT_EQ(v.Address, s.Address);
    EXPECT_EQ(v.Map, s.Map);
    EXPECT_EQ(v.Mod, s.Mod);
    EXPECT_EQ(v.PlayersLabel, s.PlayersLabel());
    EXPECT_EQ(v.OnlinePlayers, s.OnlinePlayers);
    EXPECT_EQ(v.MaxPlayers, s.MaxPlayers);
    EXPECT_EQ(v.Bots, s.Bots);
    EXPECT_EQ(v.Ping, 37);
    EXPECT_EQ(v.PingLabel, "37 ms");
    EXPECT_TRUE(v.Online);
    EXPECT_TRUE(v.Listed);
    EXPECT_EQ(v.PageURL, sim_->base() + "/server/" + s.Address);
    EXPECT_EQ(v.PlayersError, "");
    ASSERT_TRUE(v.Players);
    json want = playersOf(s.Address);
    ASSERT_EQ(v.Players->size(), want.size());
    // The players endpoint names humans only: 12 online with 2 bots would give 10 entries. Asking
    // for a server with at least two humans makes the loop below check the order as well.
    ASSERT_EQ(want.size(), static_cast<std::size_t>(s.OnlinePlayers - s.Bots));
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ((*v.Players)[i].Name, want[i]["name"]);
        EXPECT_EQ((*v.Players)[i].Score, want[i]["score"]);
        EXPECT_EQ((*v.Players)[i].Time, want[i]["time"]);
    }
    // Nothing measured, the server endpoint not asked: one request, the players.
    EXPECT_TRUE(measured_.empty());
    EXPECT_EQ(
        after["/api/server/*/players"].get<int>() - before["/api/server/*/players"].get<int>(), 1);
    // Compared as JSON values and not as numbers, so the check also holds if an endpoint that was
    // never asked has no counter: two nulls are equal.
    EXPECT_EQ(after["/api/server/*"], before["/api/server/*"]);

    // White space around the address finds the same server; the JSON is the same.
    ServerDetailView padded = app_->GetServerDetail(" \t" + s.Address + "\r\n");
    // Comparing the JSON covers every field that reaches the page in one check.
    EXPECT_EQ(toJSON(padded), toJSON(v));
}

TEST_F(ServerDetailTest, PlayersErrorsAndAnEmptyList) {
    Server s = onlineServer(1);
    sim_->get("/_sim/fault?target=players&status=503");
    ServerDetailView failed = app_->GetServerDetail(s.Address);
    EXPECT_NE(failed.PlayersError.find("503"), std::string::npos) << failed.PlayersError;
    // Players is optional, and absent differs from empty. A failed request leaves it absent, which
    // is null in the JSON; a server with nobody on it gives an empty array, as checked at the end
    // of this test.
    EXPECT_FALSE(failed.Players);
    json j = json::parse(toJSON(failed));
    EXPECT_TRUE(j["players"].is_null());
    EXPECT_EQ(j["players_error"], failed.PlayersError);

    // The service's own error text is shown as it is, even with players beside it.
    sim_->get("/_sim/fault?target=players&players_error=rate%20limited");
    ServerDetailView busy = app_->GetServerDetail(s.Address);
    EXPECT_EQ(busy.PlayersError, "rate limited");
    EXPECT_FALSE(busy.Players);

    // No base configured: the client's own text.
    App bare(std::make_shared<kvtest::ScriptedSource>(), "");
    EXPECT_EQ(bare.GetServerDetail(s.Address).PlayersError, "KorvaneProvider.BaseURL is required");

    // The reset lifts the players fault, which would otherwise still answer. It also restores the
    // world, so it has to come before the set() that empties the server.
    sim_->get("/_sim/reset");
    set(s, "online=0&bots=0");
    ServerDetailView empty = app_->GetServerDetail(s.Address);
    EXPECT_EQ(empty.PlayersError, "");
    ASSERT_TRUE(empty.Players);
    EXPECT_TRUE(empty.Players->empty());
    EXPECT_EQ(json::parse(toJSON(empty))["players"], json::array());
}

TEST_F(ServerDetailTest, UnknownAddressIsAskedForAnyway) {
    ServerDetailView v = app_->GetServerDetail("127.9.9.9:1");
    // With no row to take a name from, the address stands in for it. The 404 expected below shows
    // that the players were still requested.
    EXPECT_EQ(v.Name, "127.9.9.9:1");
    EXPECT_EQ(v.ID, 0);
    EXPECT_EQ(v.Map, "");
    EXPECT_EQ(v.PingLabel, "");
    EXPECT_FALSE(v.Online);
    EXPECT_FALSE(v.Listed);  // the page keeps what it knew of the server
    EXPECT_NE(v.PlayersError.find("404"), std::string::npos) << v.PlayersError;

    // A refresh of it: an all-empty previous side, changes only from the directory.
    ServerDetailRefreshView r = app_->RefreshServerDetail("127.9.9.9:1");
    EXPECT_EQ(r.Previous.PingLabel, "");
    EXPECT_FALSE(r.Previous.Online);
    EXPECT_FALSE(r.Changes.PingDelta);
    // The directory doesn't know this server either, so there are no new counts to compare, and
    // the delta is absent rather than 0.
    EXPECT_FALSE(r.Changes.OnlinePlayersDelta);
    EXPECT_FALSE(r.Changes.OnlineChanged);
    // One entry for two calls: GetServerDetail measured nothing, and the refresh measured the
    // server although it isn't listed.
    EXPECT_EQ(measured_, std::vector<std::string>{"127.9.9.9:1"});
}

// A server missing from the list but known to the directory: the previous side counts 0.
TEST_F(ServerDetailTest, RefreshOfAServerTheListLacks) {
    Server s = onlineServer(3);
    {
        auto st = kvtest::AppPeer::write(*app_);
        // Removes the row from the App's list only; the simulator still knows the server and
        // answers for it.
        std::erase_if(st->servers, [&](const Server& x) { return x.Address == s.Address; });
    }
    ServerDetailRefreshView r = app_->RefreshServerDetail(s.Address);
    EXPECT_EQ(r.Name, s.Name);
    EXPECT_TRUE(r.Listed);  // the directory answered for it
    EXPECT_TRUE(r.Online);
    // Counted from 0, the change is all the humans: 10 online with 2 bots gives 8. The map and mod
    // have no earlier value, so the checks below expect them not to count as changed.
    EXPECT_EQ(r.Changes.OnlinePlayersDelta, s.OnlinePlayers - s.Bots);
    EXPECT_TRUE(r.Changes.OnlineChanged);
    EXPECT_FALSE(r.Changes.MapChanged);
    EXPECT_FALSE(r.Changes.ModChanged);
    EXPECT_FALSE(r.Changes.PingDelta);
}

TEST_F(ServerDetailTest, RefreshReportsWhatChangedAndMergesIt) {
    struct Case {
        const char* what;
        std::int64_t stored;                   // latency the list held (0: none)
        std::optional<std::int64_t> measured;  // nothing: the measurement fails
        const char* set;                       // the directory's change
        // New latency minus the stored one: 35 after 40 gives -5. A failed measurement keeps the
        // stored 40 and so gives 0. Without a latency on both sides there is no value.
        std::optional<std::int64_t> pingDelta;
        // Counts humans, not places. The list holds 10 - 2 = 8, so 12 online with 2 bots is 10 and
        // gives 2, and an emptied server gives -8. Unlike the latency, an unchanged count gives no
        // value instead of 0.
        std::optional<std::int64_t> playersDelta;
        bool mapChanged, onlineChanged, online;
        std::int64_t ping;
    };
    const Case cases[] = {
        {"faster, two more humans, new map", 40, 35, "online=12&bots=2&map=de_test_new", -5, 2,
         true, false, true, 35},
        {"slower", 35, 40, "online=12&bots=2", 5, 2, false, false, true, 40},
        {"same latency gives a delta of 0", 40, 40, "online=12&bots=2", 0, 2, false, false, true,
         40},
        {"failed measurement keeps the stored one", 40, std::nullopt, "online=10&bots=2", 0,
         std::nullopt, false, false, true, 40},
        // 1 ms: no latency to show or compare, but an answer (not a server that blocks pings).
        {"below 2 ms is no measurement", 0, 1, "online=10&bots=2", std::nullopt, std::nullopt,
         false, false, true, 1},
        {"an empty map keeps the list's", 0, std::nullopt, "map=", std::nullopt, std::nullopt,
         false, false, true, 0},
        {"offline", 0, std::nullopt, "status=0&online=0&bots=0", std::nullopt, -8, false, true,
         false, 0},
    };
    // Each case takes another server, so what one refresh merged into the list can't affect the
    // next. The choice is made from listed_, which no refresh changes.
    std::size_t skip = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Server s = onlineServer(1, skip++);
        {
            // The list's side: 10 players of whom 2 bots.
            auto st = kvtest::AppPeer::write(*app_);
            // Clears all latency state, so the probeDone entry checked below can only come from
            // this case's refresh.
            st->ping = {};
            for (auto& x : st->servers)
                if (x.Address == s.Address) {
                    x.OnlinePlayers = 10;
                    x.Bots = 2;
                }
            // A stored value of 0 leaves the entry out altogether, instead of storing a latency of
            // 0.
            if (c.stored) st->ping.results[s.Address] = c.stored;
        }
        set(s, "online=10&bots=2");
        set(s, c.set);
        measureWith_ = [&](const std::string&) -> Result<std::int64_t> {
            if (c.measured) return *c.measured;
            return fail("unreachable");
        };
        // The trailing newline checks that a refresh trims the address too: the lookups below use
        // the clean address as key, and at() would throw if the padded one had been stored.
        ServerDetailRefreshView r = app_->RefreshServerDetail(s.Address + "\n");
        EXPECT_EQ(r.Changes.PingDelta, c.pingDelta);
        EXPECT_EQ(r.Changes.OnlinePlayersDelta, c.playersDelta);
        EXPECT_EQ(r.Changes.MapChanged, c.mapChanged);
        EXPECT_FALSE(r.Changes.ModChanged);
        EXPECT_EQ(r.Changes.OnlineChanged, c.onlineChanged);
        EXPECT_EQ(r.Online, c.online);
        EXPECT_EQ(r.Ping, c.ping);
        // The previous side is taken before the merge: it still says 10 and 2 when the row already
        // holds 12.
        EXPECT_EQ(r.Previous.OnlinePlayers, 10);
        EXPECT_EQ(r.Previous.Bots, 2);
        EXPECT_EQ(r.Previous.Map, s.Map);

        // What the refresh learned is in the list now.
        auto st = kvtest::AppPeer::read(*app_);
        // Set even when the measurement failed: it records that the server was tried, not that it
        // answered.
        EXPECT_TRUE(st->ping.probeDone.at(s.Address));
        const Server* held = nullptr;
        for (const auto& x : st->servers)
            if (x.Address == s.Address) held = &x;
        // The pointer leads into the App's own list, so it is good only while st is held.
        ASSERT_TRUE(held);
        EXPECT_EQ(held->Map, r.Map);
        EXPECT_EQ(held->Status, c.online ? 1 : 0);
        EXPECT_EQ(held->OnlinePlayers, r.OnlinePlayers);
        // Only latencies of 2 ms and more are expected in the stored results and the row. The 1 ms
        // case is checked through the refresh's own Ping above.
        if (c.measured && *c.measured >= 2) {
            EXPECT_EQ(st->ping.results.at(s.Address), *c.measured);
            EXPECT_EQ(held->Ping, *c.measured);
        }
    }
}

TEST_F(ServerDetailTest, RefreshShapeAndPushWithoutTheLock) {
    Server s = onlineServer(1);
    auto& host = host_;
    app_->startup(host);
    app_->domReady(host);
    bool lockFree = false;
    measureWith_ = [&](const std::string&) -> Result<std::int64_t> {
        // Another thread can take the lock while the measurement runs.
        auto taken =
            std::async(std::launch::async, [&] { auto w = kvtest::AppPeer::write(*app_); });
        // The async policy gives a real thread; a deferred task would never report ready here. If
        // the App held its lock while measuring, the other thread could not get it within the 2
        // seconds and lockFree would stay false.
        lockFree = taken.wait_for(2s) == std::future_status::ready;
        taken.wait();
        return 23;
    };
    set(s, "map=de_pushed");
    // ordered_json keeps the keys in the order of the text. Plain json sorts them by name, which
    // would hide a change in the order checked below.
    auto j = nlohmann::ordered_json::parse(toJSON(app_->RefreshServerDetail(s.Address)));
    EXPECT_TRUE(lockFree);
    auto keysOf = [](const nlohmann::ordered_json& o) {
        std::vector<std::string> keys;
        for (const auto& [k, v] : o.items())
            keys.push_back(k);
        return keys;
    };
    // The detail's keys flat at the top, in the page's order, then the two records.
    EXPECT_EQ(keysOf(j), (std::vector<std::string>{
                             "id",       "name",          "address",        "mod",
                             "map",      "players_label", "online_players", "max_players",
                             "bots",     "ping_label",    "ping",           "online",
                             "page_url", "players",       "players_error",  "server_error",
                             "listed",   "live",          "rules",          "previous",
                             "changes"}));
    EXPECT_EQ(keysOf(j["previous"]),
              (std::vector<std::string>{"ping", "ping_label", "players_label", "online_players",
                                        "max_players", "bots", "map", "mod", "online"}));
    EXPECT_EQ(keysOf(j["changes"]),
              (std::vector<std::string>{"ping_delta", "online_players_delta", "map_changed",
                                        "mod_changed", "online_changed"}));
    EXPECT_EQ(j["ping"], 23);
    EXPECT_EQ(j["ping_label"], "23 ms");
    EXPECT_TRUE(j["changes"]["ping_delta"].is_null());  // nothing measured before
    EXPECT_TRUE(j["players"].is_array());
    // The measured latency and the directory's values reach the page's list by a push of
    // their own, one that carries both (no push shows the new latency beside the old map).
    ASSERT_TRUE(host.waitFor([&](const auto& ev) {
        // The condition sees all events recorded so far, so a push that arrived before the wait
        // began counts too.
        for (const auto& e : ev) {
            if (e.name != "servers-updated") continue;
            const json state = json::parse(e.payload);
            for (const auto& r : state["servers"])
                if (r["address"] == s.Address && r["ping"] == 23 && r["map"] == "de_pushed")
                    return true;
        }
        return false;
    }));
    // Goes over each recorded push, including those before the one just found: none may show 23 ms
    // beside another map.
    for (const auto& e : host.events("servers-updated")) {
        const json state = json::parse(e.payload);
        for (const auto& r : state["servers"])
            if (r["address"] == s.Address) {
                EXPECT_FALSE(r["ping"] == 23 && r["map"] != "de_pushed");
            }
    }
    app_->prepareQuit();
}

TEST_F(ServerDetailTest, OneShortDeadlineCoversBothRequests) {
    Server s = onlineServer(1);
    // The server's answer uses 400 of the 600 ms and leaves 200 for the players, who need 400.
    // Each request alone would fit into 600, so only a shared deadline makes the second one fail.
    app_->setDetailDeadline(600ms);
    sim_->get("/_sim/fault?target=server&delay_ms=400");
    sim_->get("/_sim/fault?target=players&delay_ms=400");
    ServerDetailRefreshView r = app_->RefreshServerDetail(s.Address);
    // The server answered within the deadline; the players request ran out of what was left
    // (two deadlines of their own would both have been met).
    EXPECT_EQ(r.Name, s.Name);
    EXPECT_FALSE(r.Players);
    EXPECT_NE(r.PlayersError.find("deadline"), std::string::npos) << r.PlayersError;
}

// Form-encodes a fault's body for the simulator's query string.
std::string formEncoded(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because isalnum must not be given a negative value and the shift must give an
    // index from 0 to 15. Text outside ASCII is encoded byte by byte.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
            out += char(c);
        } else {
            out += '%';
            // High half first, then low: an opening brace is 0x7B, so 7 and 11 give %7B.
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

TEST_F(ServerDetailTest, AnAnswerForAnotherServerIsNotUsedAndSaidSo) {
    Server s = onlineServer(1);
    Server other = onlineServer(1, 1);
    // Fetched before any fault is set, while the simulator still gives its genuine answers.
    const std::string otherDetail = sim_->get("/api/server/" + other.Address);
    // Right address, wrong id: this answer can be told apart only by its id. The changed map would
    // show up in the row if the answer were used.
    json sameAddressOtherID = json::parse(sim_->get("/api/server/" + s.Address));
    sameAddressOtherID["id"] = other.ID;
    sameAddressOtherID["map"] = "de_wrong";
    struct Case {
        const char* what;
        std::string body;
        std::string error;
    };
    const Case cases[] = {
        {"another address", otherDetail,
         "The directory answered for another server (" + other.Address +
             "); its answer was not used."},
        {"the address with another id", sameAddressOtherID.dump(),
         "The directory answered for another server (id " + std::to_string(other.ID) + ", not " +
             std::to_string(s.ID) + "); its answer was not used."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The second case's fault takes the place of the first, so no reset is needed between
        // them.
        sim_->get("/_sim/fault?target=server&body=" + formEncoded(c.body));
        ServerDetailRefreshView r = app_->RefreshServerDetail(s.Address);
        EXPECT_EQ(r.ServerError, c.error);
        EXPECT_EQ(r.ID, s.ID);
        EXPECT_EQ(r.Name, s.Name);
        EXPECT_EQ(r.Map, s.Map);
        EXPECT_FALSE(r.Changes.MapChanged);
        // The row keeps its own values.
        auto st = kvtest::AppPeer::read(*app_);
        for (const auto& x : st->servers)
            if (x.Address == s.Address) {
                EXPECT_EQ(x.ID, s.ID);
                EXPECT_EQ(x.Name, s.Name);
                EXPECT_EQ(x.Map, s.Map);
            }
    }
    // Players of another server are not shown as this one's.
    sim_->get("/_sim/reset");
    // The inner request is an argument and so runs first: it gets the other server's true players
    // before the fault is in place. The reset above has lifted the server fault.
    sim_->get("/_sim/fault?target=players&body=" +
              formEncoded(sim_->get("/api/server/" + other.Address + "/players")));
    ServerDetailView v = app_->GetServerDetail(s.Address);
    // GetServerDetail doesn't ask the server endpoint, so a wrong answer about the players is
    // reported in PlayersError alone.
    EXPECT_EQ(v.ServerError, "");
    EXPECT_FALSE(v.Players);
    EXPECT_EQ(v.PlayersError, "The directory answered for another server (id " +
                                  std::to_string(other.ID) + ", not " + std::to_string(s.ID) +
                                  "); its answer was not used.");
}

TEST_F(ServerDetailTest, CountsBeyondAServerAreCut) {
    Server s = onlineServer(1);
    json detail = json::parse(sim_->get("/api/server/" + s.Address));
    // Subtracting these bots from these players would overflow 64 bits, so the counts have to be
    // cut before any arithmetic. The id and address stay true, so the answer is still accepted.
    detail["online_players"] = INT64_MIN;
    detail["bots"] = INT64_MAX;
    detail["max_players"] = INT64_MAX;
    sim_->get("/_sim/fault?target=server&body=" + formEncoded(detail.dump()));
    ServerDetailRefreshView r = app_->RefreshServerDetail(s.Address);
    EXPECT_EQ(r.ServerError, "");
    // A negative count is raised to 0 and a huge one lowered to the limit, without an error. The
    // label is built from the cut values: 0 online, 1000 bots, 1000 places.
    EXPECT_EQ(r.OnlinePlayers, 0);
    EXPECT_EQ(r.Bots, kMaxPlayersPerServer);
    EXPECT_EQ(r.PlayersLabel, "0(1000)/1000");
    // Every human of the list's row left: the change is the row's humans, no overflow.
    EXPECT_EQ(r.Changes.OnlinePlayersDelta, -humanPlayers(s.OnlinePlayers, s.Bots));
}

}  // namespace
}  // namespace kv
