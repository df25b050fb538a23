// The REST client against the real simulator over loopback.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "directory/korvane_provider.h"
#include "support/sim_process.h"

namespace kv {
namespace {

using json = nlohmann::json;

// One simulator process serves the whole suite through the static sim_, because starting it per
// test would be wasteful; tests therefore share its state and rely on the reset in SetUp. Within a
// test, a fault stays set until it is replaced, which FilterMetaErrors uses to pile up two
// failures.
class RestClient : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The 300 servers are the count that ListErrorFlag expects back.
        sim_ = new kvtest::SimProcess({"--servers", "300", "--delta-interval-ms", "0"});
    }
    static void TearDownTestSuite() {
        delete sim_;
        // Cleared so that no stale pointer remains if the suite is set up again in the same
        // process, as with repeated runs.
        sim_ = nullptr;
    }
    void SetUp() override { sim_->get("/_sim/reset"); }

    // Percent-encodes every byte that isn't alphanumeric, so a JSON body holding & or = stays one
    // query parameter: "{}" becomes %7B%7D. The loop variable is unsigned because std::isalnum is
    // undefined for negative values and %02X would print a sign-extended byte.
    static std::string enc(const std::string& s) {
        std::string out;
        for (unsigned char c : s) {
            if (std::isalnum(c)) {
                out.push_back(char(c));
            } else {
                // Room for the percent sign, two hex digits and the terminator.
                char buf[4];
                std::snprintf(buf, sizeof buf, "%%%02X", c);
                out += buf;
            }
        }
        return out;
    }
    // Joins params into the query as given, so callers must pass free text through enc() first.
    void fault(const std::string& target, const std::string& params) {
        sim_->get("/_sim/fault?target=" + target + "&" + params);
    }
    // The route must be present in the stats: a missing key reads as null, and get<int>() then
    // throws. Callers compare two readings rather than rely on an absolute count.
    int requests(const std::string& route) {
        return json::parse(sim_->get("/_sim/stats"))["requests"][route].get<int>();
    }

    // Builds a new provider for each call, so no request in a test can lean on state held by an
    // earlier provider object.
    KorvaneProvider client() { return KorvaneProvider(sim_->base()); }
    static ContextPtr bg() { return Context::background(); }

    static kvtest::SimProcess* sim_;
};

kvtest::SimProcess* RestClient::sim_ = nullptr;

TEST_F(RestClient, FetchMapsEveryListedServer) {
    auto servers = client().Fetch(bg());
    ASSERT_TRUE(servers) << servers.error().text();
    // Compare with the raw answer, record by record.
    HttpClient http(std::chrono::seconds(10));
    // A second request fetches the same list undecoded. Matching by index below works only if both
    // answers hold the same servers in the same order.
    json raw = json::parse(http.get(bg(), sim_->base() + "/api/servers")->body)["servers"];
    ASSERT_EQ(servers->size(), raw.size());
    int emptyRegion = 0, nullRank = 0, nullDistance = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const Server& s = (*servers)[i];
        const json& r = raw[i];
        ASSERT_EQ(s.ID, r["id"].get<std::int64_t>());
        EXPECT_EQ(s.Address, r["public_address"]);
        EXPECT_EQ(s.Name, r["name"]);
        EXPECT_EQ(s.Mod, r["server_mod"]);
        EXPECT_EQ(s.Ping, 0);
        EXPECT_EQ(s.Continent, "");
        EXPECT_FALSE(s.Latitude || s.Longitude);
        std::string region = r["region_friendly_name"];
        // With no friendly region name the provider falls back to the location in upper case, so
        // "de" shows as "DE".
        if (region.empty()) {
            emptyRegion++;
            std::string up = r["location"];
            for (char& c : up)
                c = char(std::toupper(static_cast<unsigned char>(c)));
            EXPECT_EQ(s.RegionName, up);
        } else {
            EXPECT_EQ(s.RegionName, region);
        }
        // A null must arrive as an empty optional, not as 0, which would read as a real rank.
        if (r["rank"].is_null()) {
            nullRank++;
            EXPECT_FALSE(s.Rank);
        } else {
            EXPECT_EQ(s.Rank, r["rank"].get<std::int64_t>());
        }
        if (r["distance_km"].is_null()) {
            nullDistance++;
            EXPECT_FALSE(s.DistanceKm);
        } else {
            EXPECT_EQ(s.DistanceKm, r["distance_km"].get<double>());
        }
    }
    // The world has each of these cases, so the checks above ran on them.
    EXPECT_GT(emptyRegion, 0);
    EXPECT_GT(nullRank, 0);
    EXPECT_GT(nullDistance, 0);
}

TEST_F(RestClient, StatusOtherThan200) {
    struct Case {
        const char* target;
        int status;
        // The provider's methods return different types, so each case wraps its call and reduces
        // the result to a Status that one loop can check.
        std::function<Status(KorvaneProvider&)> call;
        const char* want;
    };
    // Only 200 counts as success: even 204, a 2xx status, has to come back as an error naming the
    // path and the code.
    const Case cases[] = {
        {"servers", 204,
         [](KorvaneProvider& c) -> Status {
             auto r = c.Fetch(bg());
             if (!r) return fail(r.error());
             return {};
         },
         "api /api/servers returned status 204"},
        {"servers", 503,
         [](KorvaneProvider& c) -> Status {
             auto r = c.Fetch(bg());
             if (!r) return fail(r.error());
             return {};
         },
         "api /api/servers returned status 503"},
        {"gamemodes", 500,
         [](KorvaneProvider& c) -> Status {
             auto r = c.FetchGameModes(bg());
             if (!r) return fail(r.error());
             return {};
         },
         "api /api/gamemodes returned status 500"},
        {"players", 429,
         [](KorvaneProvider& c) -> Status {
             auto r = c.FetchServerPlayers(bg(), "127.20.1.1:27015");
             // Unlike the other calls, this one returns a record with an optional error beside it,
             // so the error field is tested instead of the result itself.
             if (r.error) return fail(*r.error);
             return {};
         },
         "api /api/server/127.20.1.1:27015/players returned status 429"},
    };
    for (const auto& c : cases) {
        fault(c.target, "status=" + std::to_string(c.status));
        // Needs a name because the case takes the provider by non-const reference, which can't
        // bind to a temporary.
        auto k = client();
        auto st = c.call(k);
        ASSERT_FALSE(st) << c.want;
        EXPECT_EQ(st.error().text(), c.want);
    }
    // An unknown server: the service's own 404.
    auto missing = client().FetchServer(bg(), "192.0.2.4:27015");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "api /api/server/192.0.2.4:27015 returned status 404");
}

// The error flag alone decides failure. The message only supplies the text, with "api error"
// standing in when there is none, and a message without the flag leaves the list intact.
TEST_F(RestClient, ListErrorFlag) {
    fault("servers", "list_error=1");
    EXPECT_EQ(client().Fetch(bg()).error().text(), "api error");
    fault("servers", "list_error=1&list_message=" + enc("directory is rebuilding"));
    EXPECT_EQ(client().Fetch(bg()).error().text(), "directory is rebuilding");
    fault("servers", "list_message=" + enc("ignored beside error false"));
    auto ok = client().Fetch(bg());
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->size(), 300u);
}

TEST_F(RestClient, LenientDecoding) {
    fault("servers", "null_optionals=1");
    auto list = client().Fetch(bg());
    ASSERT_TRUE(list);
    for (const auto& s : *list)
        EXPECT_FALSE(s.Rank || s.DistanceKm);

    // Unknown keys ignored, missing keys zero, whatever follows the first value unread.
    fault("servers",
          "body=" + enc(R"({"servers":[{"id":4,"extra":{"a":[1]}}]} trailing {garbage)"));
    list = client().Fetch(bg());
    ASSERT_TRUE(list) << list.error().text();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].ID, 4);
    EXPECT_EQ((*list)[0].Name, "");
    EXPECT_EQ((*list)[0].Status, 0);

    fault("servers", "body=" + enc("{}"));
    list = client().Fetch(bg());
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());

    // Not JSON, or the wrong shape: the decoder's error, never a crash.
    for (const char* body : {"<html>busy</html>", "{\"servers\":[{\"id\":\"x\"}]}", "", "[1,"}) {
        // The second body has a string where the id must be a number. One such record fails the
        // whole REST list, whereas the hub's decoder skips the bad record and keeps the rest.
        fault("servers", std::string("body=") + enc(body));
        auto bad = client().Fetch(bg());
        ASSERT_FALSE(bad) << body;
        EXPECT_FALSE(bad.error().text().empty());
    }

    fault("locations", "body=" + enc(R"({"countries":[{"code":"de","name":"Germany","count":2}],
                                         "regions":["Europe"]})"));
    auto locs = client().FetchLocations(bg());
    ASSERT_TRUE(locs);
    EXPECT_TRUE(locs->CountriesByRegion.empty());
    EXPECT_EQ(locs->Countries.at(0).Count, 2);
}

TEST_F(RestClient, DetailAndPlayers) {
    auto list = client().Fetch(bg());
    ASSERT_TRUE(list);
    // Points into *list, so the list must stay alive and unchanged until the end of the test.
    const Server* online = nullptr;
    // Having more players than bots guarantees at least one human, so the player list checked
    // below can't be trivially empty. Without a break, the last match wins.
    for (const auto& s : *list)
        if (s.IsOnline() && s.OnlinePlayers > s.Bots) online = &s;
    ASSERT_NE(online, nullptr);

    auto detail = client().FetchServer(bg(), online->Address);
    ASSERT_TRUE(detail) << detail.error().text();
    EXPECT_EQ(detail->ID, online->ID);
    EXPECT_EQ(detail->PublicAddress, online->Address);

    auto players = client().FetchServerPlayers(bg(), online->Address);
    ASSERT_FALSE(players.error);
    // OnlinePlayers includes bots but the player list holds humans only: 14 online with 4 bots
    // means 10 entries.
    EXPECT_EQ(std::int64_t(players.response.Players.size()), online->OnlinePlayers - online->Bots);
    EXPECT_EQ(players.response.ServerID, online->ID);

    // An empty object counts as no server at all, while a name alone is enough for the record to
    // be accepted.
    fault("server", "body=" + enc("{}"));
    EXPECT_EQ(client().FetchServer(bg(), online->Address).error().text(), "server not found");
    fault("server", "body=" + enc(R"({"name":"only a name"})"));
    auto named = client().FetchServer(bg(), online->Address);
    ASSERT_TRUE(named);
    EXPECT_EQ(named->Name, "only a name");

    fault("players", "players_error=" + enc("server query timed out"));
    players = client().FetchServerPlayers(bg(), online->Address);
    ASSERT_TRUE(players.error);
    EXPECT_EQ(players.error->text(), "server query timed out");
    EXPECT_EQ(players.response.ServerID, online->ID);  // the record comes with the error
}

// Game modes and locations are fetched separately, and one failing must not discard the other.
// Each error gets its source as a prefix, and two are joined with "; ", game modes first.
TEST_F(RestClient, FilterMetaErrors) {
    auto ok = client().FetchFilterMeta(bg());
    EXPECT_FALSE(ok.error);
    EXPECT_FALSE(ok.meta.GameModes.empty());
    EXPECT_FALSE(ok.meta.Locations.CountriesByRegion.empty());

    fault("gamemodes", "status=500");
    auto one = client().FetchFilterMeta(bg());
    ASSERT_TRUE(one.error);
    EXPECT_EQ(one.error->text(), "gamemodes: api /api/gamemodes returned status 500");
    EXPECT_FALSE(one.meta.Locations.Countries.empty());

    fault("locations", "status=502");
    auto both = client().FetchFilterMeta(bg());
    ASSERT_TRUE(both.error);
    EXPECT_EQ(both.error->text(),
              "gamemodes: api /api/gamemodes returned status 500; locations: api "
              "/api/locations returned status 502");
}

TEST_F(RestClient, TimeOutAndCancellation) {
    // The answer is held back for 3 seconds while every limit below is 300 ms or less, so
    // finishing within 2.5 seconds shows that the call gave up instead of waiting for the reply.
    fault("servers", "delay_ms=3000");
    // The client's own overall time-out.
    KorvaneProvider shortClient(sim_->base(),
                                std::make_shared<HttpClient>(std::chrono::milliseconds(300)));
    auto t0 = Clock::now();
    auto timedOut = shortClient.Fetch(bg());
    ASSERT_FALSE(timedOut);
    EXPECT_NE(timedOut.error().text().find("timeout"), std::string::npos)
        << timedOut.error().text();
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(2500));

    // The caller's deadline.
    auto deadline = client().Fetch(Context::withTimeout(bg(), std::chrono::milliseconds(300)));
    ASSERT_FALSE(deadline);
    EXPECT_NE(deadline.error().text().find(kDeadlineText), std::string::npos);

    // Cancellation aborts a transfer in flight.
    auto ctx = Context::withCancel(bg());
    // Captures ctx by value so the thread holds its own reference to the context.
    std::thread canceller([ctx] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ctx->cancel();
    });
    t0 = Clock::now();
    auto cancelled = client().Fetch(ctx);
    // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable terminates the process.
    canceller.join();
    ASSERT_FALSE(cancelled);
    EXPECT_NE(cancelled.error().text().find(kCanceledText), std::string::npos);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(2500));
}

TEST_F(RestClient, BaseURLs) {
    // Baseline for both counts below: bases made only of slashes must add nothing, and the three
    // usable bases add one Fetch each.
    int before = requests("/api/servers");
    for (const char* base : {"", "/", "///"}) {
        KorvaneProvider empty(base);
        EXPECT_EQ(empty.Fetch(bg()).error().text(), "KorvaneProvider.BaseURL is required");
        EXPECT_EQ(empty.FetchServer(bg(), "127.0.0.1:1").error().text(),
                  "KorvaneProvider.BaseURL is required");
        // Building a page link needs no base and reports no error; it yields just the path.
        EXPECT_EQ(empty.ServerPageURL("127.0.0.1:1"), "/server/127.0.0.1:1");
    }
    EXPECT_EQ(requests("/api/servers"), before);  // no traffic

    for (const std::string suffix : {"", "/", "//"}) {
        KorvaneProvider c(sim_->base() + suffix);
        EXPECT_EQ(*c.apiURL("/api/servers"), sim_->base() + "/api/servers");
        EXPECT_TRUE(c.Fetch(bg()));
        EXPECT_EQ(c.ServerPageURL("[2001:db8::1]:27015"),
                  sim_->base() + "/server/%5B2001:db8::1%5D:27015");
    }
    EXPECT_EQ(requests("/api/servers"), before + 3);
}

// The address has to stay a single path segment, so /, ? and # are encoded while the colon before
// the port is kept. Input is taken as raw text: an existing %3A has its percent sign encoded
// again, giving %253A. Non-ASCII text is encoded byte by byte, so the two bytes C3 A9 become
// %C3%A9.
TEST(AddressInPath, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"192.0.2.4:27015", "192.0.2.4:27015"},
        {"[2001:db8::1]:27015", "%5B2001:db8::1%5D:27015"},
        {"host name/../x?y#z", "host%20name%2F..%2Fx%3Fy%23z"},
        {"a$b&c+d-e.f=g@h_i~j", "a$b&c+d-e.f=g@h_i~j"},
        {"semi;comma,", "semi%3Bcomma%2C"},
        {"%3A", "%253A"},
        {"\xc3\xa9", "%C3%A9"},
    };
    for (auto [in, want] : cases)
        EXPECT_EQ(AddressInPath(in), want) << in;
}

}  // namespace
}  // namespace kv
