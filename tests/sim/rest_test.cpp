// The JSON interface, the web origin and the control paths, against one running simulator.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <regex>
#include <set>
#include <thread>

#include "sim_helpers.h"

namespace kvsimtest {
namespace {

// Checks what the simulator answers over HTTP by holding its answers against each other:
// vocabulary, detail, players, pages, distances and counters are each compared with the server
// list or with the control path that changed it. All tests share one process with a fixed seed,
// position and list size, and they change its state through /_sim paths. The reset after every
// test undoes the faults. Since the process outlives a test, tests that look at counters or
// changes take a reading first and compare with that.
class SimRestTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The position is fixed because the distance test repeats the calculation from these
        // coordinates; the stats test expects the seed, and several tests the 1500 servers.
        sim_ = new kvtest::SimProcess({"--servers", "1500", "--seed", "5", "--delta-interval-ms",
                                       "0", "--geo", "-33.8688,151.2093"});
    }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
    }
    // A failed ASSERT skips the rest of a test body but not this, so faults can't reach the next
    // test.
    void TearDown() override { sim_->get("/_sim/reset"); }

    static const kvtest::SimProcess& sim() { return *sim_; }
    // Fetches the list anew on every call. Keep the result when two looks at the same state are
    // needed.
    static json servers() { return getJson(sim(), "/api/servers")["servers"]; }

    static kvtest::SimProcess* sim_;
};
kvtest::SimProcess* SimRestTest::sim_ = nullptr;

// Returns an object's keys so that tests can compare the exact set, which catches additions as
// well as losses.
std::set<std::string> keysOf(const json& o) {
    std::set<std::string> k;
    for (const auto& [key, v] : o.items())
        k.insert(key);
    return k;
}

std::string pathAddress(std::string a) {
    // What the client does to an address: colons stay, brackets are escaped.
    std::string out;
    // "[::1]:27016" becomes "%5B::1%5D:27016", while an IPv4 address passes through unchanged.
    for (char c : a)
        out += c == '[' ? "%5B" : c == ']' ? "%5D" : std::string(1, c);
    return out;
}

TEST_F(SimRestTest, ListRecordsHaveTheWireShape) {
    json list = getJson(sim(), "/api/servers");
    EXPECT_EQ(keysOf(list), (std::set<std::string>{"servers", "error", "message"}));
    EXPECT_EQ(list["error"], false);
    EXPECT_EQ(list["message"], "");
    const json& s = list["servers"];
    ASSERT_EQ(s.size(), 1500u);

    // distance_km is here in place of the coordinates and the continent that hub records carry.
    const std::set<std::string> keys = {
        "id",          "name", "map",      "public_address",       "server_mod",  "online_players",
        "max_players", "bots", "location", "region_friendly_name", "distance_km", "status",
        "rank"};
    std::set<std::string> addresses, modes;
    std::int64_t lastId = 0;
    int nullRank = 0, nullDistance = 0, offline = 0, emptyRegion = 0, withBots = 0;
    bool hostile = false, cyrillic = false, cjk = false, emoji = false, longName = false;
    for (const auto& g : getJson(sim(), "/api/gamemodes"))
        modes.insert(g["id"].get<std::string>());
    for (const auto& r : s) {
        ASSERT_EQ(keysOf(r), keys) << r.dump();
        ASSERT_TRUE(r["id"].is_number_integer());
        // Ids rise strictly from above 0, which also rules out duplicates.
        EXPECT_GT(r["id"].get<std::int64_t>(), lastId);
        lastId = r["id"];
        for (const char* k :
             {"name", "map", "public_address", "server_mod", "location", "region_friendly_name"})
            ASSERT_TRUE(r[k].is_string()) << k;
        for (const char* k : {"online_players", "max_players", "bots", "status"})
            ASSERT_TRUE(r[k].is_number_integer()) << k;
        ASSERT_TRUE(r["rank"].is_null() || r["rank"].is_number_integer());
        ASSERT_TRUE(r["distance_km"].is_null() || r["distance_km"].is_number());
        // A true comparison adds 1, so these lines count the records that have the property.
        nullRank += r["rank"].is_null();
        nullDistance += r["distance_km"].is_null();

        std::string addr = r["public_address"];
        EXPECT_TRUE(addresses.insert(addr).second) << "duplicate " << addr;
        // rfind with position 0 looks at the start alone, so this is a prefix test.
        EXPECT_EQ(addr.rfind("127.", 0), 0u) << addr;
        // The simulator's own HTTP address must not be listed as a game server.
        EXPECT_NE(addr, "127.0.0.1:" + std::to_string(sim().port()));

        EXPECT_TRUE(modes.count(r["server_mod"].get<std::string>())) << r["server_mod"];
        std::int64_t online = r["online_players"], bots = r["bots"], max = r["max_players"];
        // Bots are part of online_players, so bots <= online <= max has to hold; the player tests
        // subtract them to get the humans.
        EXPECT_LE(bots, online);
        EXPECT_LE(online, max);
        int status = r["status"];
        EXPECT_TRUE(status == 0 || status == 1 || status == 2);
        if (status != 1) {
            ++offline;
            EXPECT_EQ(online, 0);
        }
        withBots += bots > 0;
        emptyRegion += r["region_friendly_name"] == "";

        std::string name = r["name"];
        // Names with markup must exist in the world, as the page test looks for one to see it
        // escaped.
        hostile |= name.find("<img src=x onerror=alert(1)>") != std::string::npos ||
                   name.find("</script>") != std::string::npos;
        cyrillic |=
            name.find("Снайпер") != std::string::npos || name.find("ПАНДОРА") != std::string::npos;
        cjk |= name.find("龙之谷") != std::string::npos || name.find("星光") != std::string::npos;
        emoji |= name.find("🔥") != std::string::npos || name.find("👾") != std::string::npos;
        // size() counts bytes of UTF-8, not characters.
        longName |= name.size() > 120;
    }
    // Every variety the client has to cope with is there.
    EXPECT_GT(nullRank, 0);
    EXPECT_GT(nullDistance, 0);
    EXPECT_GT(offline, 0);
    EXPECT_GT(emptyRegion, 0);
    EXPECT_GT(withBots, 0);
    EXPECT_TRUE(hostile && cyrillic && cjk && emoji && longName);
}

TEST_F(SimRestTest, FilterVocabularyMatchesTheList) {
    json modes = getJson(sim(), "/api/gamemodes");
    ASSERT_TRUE(modes.is_array());
    ASSERT_GE(modes.size(), 10u);
    for (const auto& m : modes) {
        EXPECT_EQ(keysOf(m), (std::set<std::string>{"id", "name"}));
        EXPECT_EQ(m["id"], m["name"]);
    }

    json loc = getJson(sim(), "/api/locations");
    EXPECT_EQ(keysOf(loc), (std::set<std::string>{"countries", "regions", "countriesByRegion"}));
    // Counts the list by country independently, starting each country at the map's default of 0.
    std::map<std::string, std::int64_t> counted;
    for (const auto& r : servers())
        ++counted[r["location"].get<std::string>()];
    std::map<std::string, std::int64_t> listed;
    for (const auto& c : loc["countries"]) {
        EXPECT_EQ(keysOf(c), (std::set<std::string>{"code", "name", "count"}));
        listed[c["code"].get<std::string>()] = c["count"];
    }
    // Whole maps are compared, so a country that is missing, one listed without servers and a
    // wrong count all fail.
    EXPECT_EQ(listed, counted);

    std::map<std::string, std::int64_t> grouped;
    std::vector<std::string> groups;
    for (const auto& [region, list] : loc["countriesByRegion"].items()) {
        groups.push_back(region);
        for (const auto& c : list)
            grouped[c["code"].get<std::string>()] = c["count"];
    }
    EXPECT_EQ(grouped, counted);
    std::vector<std::string> regions = loc["regions"];
    // Both sides are sorted since only the set of names matters here, not the order in which
    // either is sent.
    std::sort(regions.begin(), regions.end());
    std::sort(groups.begin(), groups.end());
    EXPECT_EQ(regions, groups);
    EXPECT_GE(regions.size(), 6u);
}

TEST_F(SimRestTest, DetailAndPlayersFollowTheList) {
    json list = servers();
    int checked = 0, withHumans = 0, clockTimes = 0, oddTimes = 0;
    for (const auto& r : list) {
        // Two requests per server add up, so the first 40 stand for the rest.
        if (checked >= 40) break;
        ++checked;
        std::string addr = r["public_address"];
        json d = getJson(sim(), "/api/server/" + pathAddress(addr));
        EXPECT_EQ(keysOf(d),
                  (std::set<std::string>{"id", "name", "map", "public_address", "server_mod",
                                         "online_players", "max_players", "bots", "status"}));
        // The detail has fewer keys than the list record, and each one it has must carry the
        // list's value.
        for (const auto& [k, v] : d.items())
            EXPECT_EQ(v, r[k]) << k;

        json p = getJson(sim(), "/api/server/" + pathAddress(addr) + "/players");
        EXPECT_EQ(keysOf(p), (std::set<std::string>{"server_id", "total_players", "players", "type",
                                                    "cache", "error"}));
        EXPECT_EQ(p["server_id"], r["id"]);
        EXPECT_EQ(p["error"], "");
        EXPECT_TRUE(p["cache"].is_boolean());
        // Only humans appear as players: 12 online with 2 bots gives 10. A server whose status is
        // not 1 has none, whatever its counts.
        std::int64_t humans = r["status"] == 1 ? r["online_players"].get<std::int64_t>() -
                                                     r["bots"].get<std::int64_t>()
                                               : 0;
        EXPECT_EQ(p["players"].size(), static_cast<std::size_t>(humans)) << addr;
        EXPECT_EQ(p["total_players"], humans);
        withHumans += humans > 0;
        for (const auto& pl : p["players"]) {
            EXPECT_TRUE(pl["name"].is_string());
            EXPECT_TRUE(pl["score"].is_number_integer());
            std::string t = pl["time"];
            // Three spellings are accepted: "1:05:09", "1h 05m" and, under an hour, "59:59". The
            // hours have no leading zero, while minutes and seconds have two digits.
            bool clock = std::regex_match(t, std::regex("[1-9][0-9]*:[0-5][0-9]:[0-5][0-9]"));
            bool odd = std::regex_match(t, std::regex("[1-9][0-9]*h [0-5][0-9]m"));
            EXPECT_TRUE(clock || odd || std::regex_match(t, std::regex("[0-5][0-9]:[0-5][0-9]")))
                << t;
            clockTimes += clock;
            oddTimes += odd;
        }
    }
    EXPECT_GT(withHumans, 0);
    // Over an hour a time reads hours:minutes:seconds; the odd form stays rare.
    EXPECT_GT(clockTimes, 0);
    // Fewer than one odd time for every five clock times: with 50 clock times, 9 odd ones pass and
    // 10 fail.
    EXPECT_LT(oddTimes * 5, clockTimes);

    // Unknown addresses and one with a broken percent escape get the same 404.
    for (const char* unknown : {"/api/server/127.9.9.9:1", "/api/server/%5B2001:db8::1%5D:27015",
                                "/api/server/127.9.9.9:1/players", "/api/server/%ZZ"})
        EXPECT_EQ(request(sim(), unknown).status, 404) << unknown;
}

TEST_F(SimRestTest, OnlyGetIsAnswered) {
    for (const char* method : {"POST", "PUT", "DELETE", "HEAD"}) {
        HttpResult r = request(sim(), "/api/servers", method);
        EXPECT_EQ(r.status, 405) << method;
        // The Allow header is checked on the other methods only.
        if (std::string(method) != "HEAD") {
            EXPECT_EQ(r.headers["allow"], "GET");
        }
    }
    EXPECT_EQ(request(sim(), "/_sim/reset", "POST").status, 405);
}

TEST_F(SimRestTest, ImagesAreRealPictures) {
    HttpResult flag = request(sim(), "/img/flags/DE.svg");
    EXPECT_EQ(flag.status, 200);
    EXPECT_EQ(flag.headers["content-type"], "image/svg+xml");
    EXPECT_EQ(flag.body.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
    EXPECT_NE(flag.body.find("</svg>"), std::string::npos);
    // Two countries must give different pictures, so one stock image for all codes would fail.
    EXPECT_NE(flag.body, request(sim(), "/img/flags/FR.svg").body);
    // Country codes are matched by case and the extension counts: lower case, an unknown code and
    // .png all miss.
    for (const char* missing : {"/img/flags/de.svg", "/img/flags/XX.svg", "/img/flags/DE.png"})
        EXPECT_EQ(request(sim(), missing).status, 404) << missing;

    auto isWebp = [](const std::string& b) {
        // A WebP file starts with "RIFF", four bytes of size, "WEBP" and a chunk name beginning
        // with "VP8". The length test runs first because compare() throws when its position lies
        // past the end.
        if (b.size() < 20 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 7, "WEBPVP8") != 0)
            return false;
        auto u = [&](int i) {
            // Through unsigned char, since a plain char may be signed and a byte of 0x80 or more
            // would then widen to a huge value.
            return static_cast<std::uint32_t>(static_cast<unsigned char>(b[i]));
        };
        std::uint32_t riffSize = u(4) | u(5) << 8 | u(6) << 16 | u(7) << 24;
        // The little-endian size leaves out the first 8 bytes, so a file of 100 bytes stores 92.
        // Equality catches a picture that was cut off.
        return riffSize + 8 == b.size();
    };
    HttpResult dust = request(sim(), "/img/maps/de_dust2.webp");
    EXPECT_EQ(dust.status, 200);
    EXPECT_EQ(dust.headers["content-type"], "image/webp");
    EXPECT_TRUE(isWebp(dust.body));

    // The world's maps: each has a picture or a 404, and some lack one (the page falls back).
    std::set<std::string> maps;
    for (const auto& r : servers())
        maps.insert(r["map"].get<std::string>());
    int missing = 0;
    for (const auto& m : maps) {
        std::string enc;
        // A slash in a map name has to be escaped, or the path would gain a segment.
        for (char c : m)
            enc += c == '/' ? std::string("%2F") : std::string(1, c);
        HttpResult img = request(sim(), "/img/maps/" + enc + ".webp");
        if (img.status == 404) {
            ++missing;
        } else {
            EXPECT_EQ(img.status, 200) << m;
            EXPECT_TRUE(isWebp(img.body)) << m;
        }
    }
    EXPECT_GT(missing, 0);
    EXPECT_LT(missing, static_cast<int>(maps.size()));
}

TEST_F(SimRestTest, PagesEscapeStrangersText) {
    // Stays null until a name with "<" is found, and the assertion after the loop relies on that.
    json hostile;
    for (const auto& r : servers())
        if (r["name"].get<std::string>().find('<') != std::string::npos) {
            hostile = r;
            break;
        }
    ASSERT_FALSE(hostile.is_null());
    HttpResult p = request(sim(), "/server/" + pathAddress(hostile["public_address"]));
    EXPECT_EQ(p.status, 200);
    EXPECT_EQ(p.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_NE(p.headers["content-security-policy"].find("default-src 'none'"), std::string::npos);
    std::string name = hostile["name"];
    EXPECT_EQ(p.body.find(name), std::string::npos) << "raw name in page";
    std::string escaped;
    // Each character of the name is replaced once, so the ampersand of a new "&lt;" is not escaped
    // again.
    for (char c : name)
        escaped += c == '<'    ? "&lt;"
                   : c == '>'  ? "&gt;"
                   : c == '&'  ? "&amp;"
                   : c == '"'  ? "&quot;"
                   : c == '\'' ? "&#39;"
                               : std::string(1, c);
    EXPECT_NE(p.body.find(escaped), std::string::npos);
    EXPECT_EQ(p.body.find("<script"), std::string::npos);

    // The country page shows the same name among its servers, so it needs the same escaping.
    HttpResult country = request(sim(), "/country/" + hostile["location"].get<std::string>());
    EXPECT_EQ(country.status, 200);
    EXPECT_NE(country.body.find(escaped), std::string::npos);
    EXPECT_EQ(country.body.find("<script"), std::string::npos);

    EXPECT_EQ(request(sim(), "/server/127.9.9.9:1").status, 404);
    EXPECT_EQ(request(sim(), "/country/zz").status, 404);
}

TEST_F(SimRestTest, DistancesComeFromTheGeolocationAnswer) {
    json geo = getJson(sim(), "/json");
    EXPECT_EQ(geo["loc"], "-33.8688,151.2093");

    // The hub payload carries the coordinates the REST distance was computed from.
    WsClient ws;
    ASSERT_EQ(ws.connect(sim().port()), "");
    ws.send(hello(""));
    // Positions by server id, collected from the batches and joined to the REST records below.
    std::map<std::int64_t, std::pair<double, double>> pos;
    for (;;) {
        json m = ws.nextJson();
        if (m["type"] == "snapshot_complete") break;
        if (m["type"] == "batch")
            for (const auto& s : m["servers"])
                pos[s["id"]] = {s["latitude"], s["longitude"]};
    }
    int compared = 0;
    for (const auto& r : servers()) {
        // Servers without a distance are passed over; the count at the end keeps the test from
        // passing with hardly anything compared.
        if (r["distance_km"].is_null()) continue;
        auto [lat, lon] = pos.at(r["id"]);
        constexpr double k = 3.141592653589793 / 180;
        // The haversine formula: h comes from the differences in latitude and longitude in
        // radians, and the distance is twice the Earth's radius of 6371 km times the half angle
        // that atan2 recovers from h.
        double h = std::pow(std::sin((lat - -33.8688) * k / 2), 2) +
                   std::cos(-33.8688 * k) * std::cos(lat * k) *
                       std::pow(std::sin((lon - 151.2093) * k / 2), 2);
        double d = 6371 * 2 * std::atan2(std::sqrt(h), std::sqrt(1 - h));
        // A tolerance of 0.06 km accepts a distance rounded to one decimal, which is off by 0.05
        // at most.
        EXPECT_NEAR(r["distance_km"].get<double>(), d, 0.06) << r["id"];
        ++compared;
    }
    EXPECT_GT(compared, 1000);
}

// One fault and what it does: the query for /_sim/fault, the path asked afterwards, the status it
// must give and, if the body matters, a check of the body.
struct FaultCase {
    const char* control;
    const char* path;
    long status;
    std::function<void(const HttpResult&)> check;
};

TEST_F(SimRestTest, RestFaultsReplaceTheirTargetsAnswer) {
    const std::vector<FaultCase> cases = {
        {"target=servers&status=503", "/api/servers", 503, nullptr},
        {"target=gamemodes&body=%7B%7D", "/api/gamemodes", 200,
         [](const HttpResult& r) { EXPECT_EQ(r.body, "{}"); }},
        {"target=locations&body=%7B%22countries%22%3A%5B%5D%7D%20trailing%20garbage",
         "/api/locations", 200,
         [](const HttpResult& r) { EXPECT_EQ(r.body, "{\"countries\":[]} trailing garbage"); }},
        {"target=server&body=%7B%22name%22%3A%22x%22%7D", "/api/server/127.9.9.9:1", 200,
         [](const HttpResult& r) { EXPECT_EQ(r.body, "{\"name\":\"x\"}"); }},
        {"target=servers&list_error=1&list_message=down%20for%20maintenance", "/api/servers", 200,
         [](const HttpResult& r) {
             json j = json::parse(r.body);
             EXPECT_EQ(j["error"], true);
             EXPECT_EQ(j["message"], "down for maintenance");
         }},
        {"target=servers&list_error=1", "/api/servers", 200,
         [](const HttpResult& r) {
             json j = json::parse(r.body);
             EXPECT_EQ(j["error"], true);
             // With list_error alone the message stays empty.
             EXPECT_EQ(j["message"], "");
         }},
        {"target=servers&list_message=just%20a%20note", "/api/servers", 200,
         [](const HttpResult& r) {
             json j = json::parse(r.body);
             // A message alone doesn't raise the error flag, and the full list still comes with
             // it.
             EXPECT_EQ(j["error"], false);
             EXPECT_EQ(j["message"], "just a note");
             EXPECT_EQ(j["servers"].size(), 1500u);
         }},
        {"target=servers&null_optionals=1", "/api/servers", 200,
         [](const HttpResult& r) {
             json j = json::parse(r.body);
             // ASSERT in a lambda leaves the lambda alone, so the loop over the cases goes on to
             // its reset.
             ASSERT_EQ(j["servers"].size(), 1500u);
             for (const auto& s : j["servers"]) {
                 ASSERT_TRUE(s["rank"].is_null());
                 ASSERT_TRUE(s["distance_km"].is_null());
             }
         }},
        {"target=flags&status=500", "/img/flags/DE.svg", 500, nullptr},
        {"target=maps&body=not%20a%20picture", "/img/maps/de_dust2.webp", 200,
         [](const HttpResult& r) { EXPECT_EQ(r.body, "not a picture"); }},
        {"target=geo&body=%7B%22loc%22%3A%220%2C0%22%7D", "/json", 200,
         [](const HttpResult& r) { EXPECT_EQ(r.body, "{\"loc\":\"0,0\"}"); }},
        {"target=geo&status=500&body=%7B%7D", "/json", 500,
         [](const HttpResult& r) { EXPECT_EQ(r.body, "{}"); }},
    };
    // Taken before any fault is set, as the reference for the leak check in the loop.
    const std::string healthy = sim().get("/api/gamemodes");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control);
        EXPECT_EQ(sim().get(std::string("/_sim/fault?") + c.control), "{\"ok\":true}");
        HttpResult r = request(sim(), c.path);
        EXPECT_EQ(r.status, c.status);
        // Cases that give nullptr hold an empty function, and calling that would throw.
        if (c.check) c.check(r);
        // The case that targets gamemodes is left out, since there the changed answer is the
        // point.
        if (std::string(c.control).find("gamemodes") == std::string::npos) {
            EXPECT_EQ(sim().get("/api/gamemodes"), healthy) << "a fault leaked to another target";
        }
        // Reset within the loop, so that faults of earlier cases don't pile up.
        sim().get("/_sim/reset");
        // The server fault answers 200 even for an address that isn't in the world; once it is
        // gone, that address is a 404 again.
        EXPECT_EQ(request(sim(), c.path).status,
                  std::string(c.path).find("127.9.9.9") != std::string::npos ? 404 : 200);
    }
}

TEST_F(SimRestTest, PlayersErrorKeepsThePlayers) {
    json r = servers()[0];
    sim().get("/_sim/fault?target=players&players_error=server%20busy");
    json p = getJson(sim(), "/api/server/" + pathAddress(r["public_address"]) + "/players");
    EXPECT_EQ(p["error"], "server busy");
    // The error text is set while the answer still names the right server.
    EXPECT_EQ(p["server_id"], r["id"]);
}

TEST_F(SimRestTest, ASetFaultReplacesTheWholeEarlierOne) {
    sim().get("/_sim/fault?target=servers&status=500&delay_ms=1");
    EXPECT_EQ(request(sim(), "/api/servers").status, 500);
    sim().get("/_sim/fault?target=servers&list_error=1");
    HttpResult r = request(sim(), "/api/servers");
    // The second fault gives no status. A 500 here would mean that the settings of the first had
    // been merged into it.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body)["error"], true);
}

TEST_F(SimRestTest, DelayedAnswerDoesNotHoldUpOthers) {
    sim().get("/_sim/fault?target=servers&delay_ms=4000");
    // Atomic because this thread reads it while the other may be writing. delayedStatus can be a
    // plain long, as it is read after join().
    std::atomic<bool> delayedDone{false};
    long delayedStatus = 0;
    std::thread slow([&] {
        delayedStatus = request(sim(), "/api/servers").status;
        delayedDone = true;
    });
    // Wait until the slow request has arrived, then ask for something else.
    ASSERT_TRUE(
        eventually([&] { return getJson(sim(), "/_sim/stats")["requests"]["/api/servers"] >= 1; }));
    // These two must finish within the delay of 4000 ms for the flag below to be still false.
    EXPECT_EQ(request(sim(), "/api/gamemodes").status, 200);
    EXPECT_EQ(request(sim(), "/api/locations").status, 200);
    EXPECT_FALSE(delayedDone.load()) << "the other answers waited for the delayed one";
    slow.join();
    EXPECT_EQ(delayedStatus, 200);
}

TEST_F(SimRestTest, BadControlRequestsAreRefused) {
    for (const char* q :
         {"/_sim/fault?target=nosuch&status=500", "/_sim/fault?status=500",
          "/_sim/fault?target=servers&status=abc", "/_sim/fault?target=servers&status=99",
          "/_sim/fault?target=servers&players_error=x", "/_sim/fault?target=maps&bogus=1",
          "/_sim/hub?drop_after=-1", "/_sim/hub?nosuch=1", "/_sim/hub?batch_size=0"}) {
        // The queries cover an unknown or missing target, a value that is no number or out of
        // range, a setting that belongs to another target, and unknown names.
        HttpResult r = request(sim(), q);
        EXPECT_EQ(r.status, 400) << q;
        EXPECT_EQ(json::parse(r.body)["ok"], false) << q;
    }
    // Nothing of the refused requests took effect.
    EXPECT_EQ(request(sim(), "/api/servers").status, 200);
}

TEST_F(SimRestTest, StatsCountWhatArrived) {
    json before = getJson(sim(), "/_sim/stats");
    request(sim(), "/api/gamemodes");
    request(sim(), "/api/gamemodes");
    request(sim(), "/api/server/127.9.9.9:1");
    request(sim(), "/img/maps/de_dust2.webp");
    json after = getJson(sim(), "/_sim/stats");
    // Gives the growth of one counter. A key absent from the stats would read as null and make
    // get() throw, so a path must be listed even when its count is 0.
    auto diff = [&](const char* group, const char* k) {
        return after[group][k].get<std::int64_t>() - before[group][k].get<std::int64_t>();
    };
    EXPECT_EQ(diff("requests", "/api/gamemodes"), 2);
    // Paths with a variable part are counted together under a star, and a request that ended in
    // 404 counts as well.
    EXPECT_EQ(diff("requests", "/api/server/*"), 1);
    EXPECT_EQ(diff("requests", "/img/maps/*"), 1);
    EXPECT_EQ(diff("requests", "/api/servers"), 0);
    EXPECT_EQ(diff("targets", "gamemodes"), 2);
    EXPECT_EQ(diff("targets", "server"), 1);
    EXPECT_EQ(after["seed"], 5);
    EXPECT_EQ(after["servers"], servers().size());
}

TEST_F(SimRestTest, SetChangesOneServerAsAsked) {
    json before = servers();
    json target;
    // The server must be online and have room for the 12 players set below, because online may not
    // exceed max_players.
    for (const auto& r : before)
        if (r["status"] == 1 && r["max_players"].get<std::int64_t>() >= 12) {
            target = r;
            break;
        }
    ASSERT_FALSE(target.is_null());
    const std::string id = std::to_string(target["id"].get<std::int64_t>());
    const std::string path = "/api/server/" + pathAddress(target["public_address"]);

    EXPECT_EQ(getJson(sim(), "/_sim/set?id=" + id + "&map=de_nuke%2Bx&online=12&bots=2"),
              json::parse(R"({"ok":true})"));
    json d = getJson(sim(), path);
    // "%2B" is decoded to a plus sign, not left as it is or turned into a space.
    EXPECT_EQ(d["map"], "de_nuke+x");
    EXPECT_EQ(d["online_players"], 12);
    EXPECT_EQ(d["bots"], 2);
    EXPECT_EQ(d["server_mod"], target["server_mod"]);  // not given, not changed
    // 12 online less 2 bots leaves 10 humans.
    EXPECT_EQ(getJson(sim(), path + "/players")["players"].size(), 10u);
    // Only that server changed.
    json after = servers();
    ASSERT_EQ(after.size(), before.size());
    // Comparing by index also shows that the change did not reorder the list.
    for (std::size_t i = 0; i < after.size(); ++i) {
        if (after[i]["id"] == target["id"]) continue;
        EXPECT_EQ(after[i], before[i]);
    }

    getJson(sim(), "/_sim/set?id=" + id + "&status=0&online=0&bots=0");
    EXPECT_EQ(getJson(sim(), path)["status"], 0);
    EXPECT_TRUE(getJson(sim(), path + "/players")["players"].empty());

    // Refused without a change.
    for (const std::string& bad : std::vector<std::string>{
             "", "id=abc", "id=999999", "id=" + id + "&colour=red", "id=" + id + "&online=1&bots=2",
             "id=" + id + "&online=-1", "id=" + id + "&online=9999", "id=" + id + "&hub=2"}) {
        // Besides unknown or malformed ids and names, combinations are refused: more bots than
        // online, a negative count, and more online than the server holds.
        auto r = request(sim(), "/_sim/set?" + bad);
        EXPECT_EQ(r.status, 400) << bad;
        EXPECT_EQ(json::parse(r.body)["ok"], false) << bad;
    }
    EXPECT_EQ(getJson(sim(), path)["status"], 0);
}

TEST_F(SimRestTest, TickChangesWhatTheListSays) {
    json before = servers();
    std::map<std::int64_t, json> old;
    // The highest id before the tick, to tell new servers from old ones below.
    std::int64_t maxId = 0;
    for (const auto& r : before) {
        old[r["id"]] = r;
        maxId = std::max<std::int64_t>(maxId, r["id"]);
    }
    json tick = getJson(sim(), "/_sim/tick");
    ASSERT_FALSE(tick["upserted"].empty());
    ASSERT_FALSE(tick["removed"].empty());

    std::map<std::int64_t, json> now;
    for (const auto& r : servers())
        now[r["id"]] = r;
    for (std::int64_t id : tick["removed"]) {
        // A removed id must have been in the old list and be gone from the new one.
        EXPECT_TRUE(old.count(id));
        EXPECT_FALSE(now.count(id)) << id;
    }
    int added = 0, changed = 0;
    for (std::int64_t id : tick["upserted"]) {
        ASSERT_TRUE(now.count(id)) << id;
        if (!old.count(id)) {
            // New servers get ids above all earlier ones, so an id from the old list is not handed
            // to a different server by the tick.
            EXPECT_GT(id, maxId);
            ++added;
        } else {
            // Counted, not required one by one: a server may be reported as upserted with the same
            // record as before, but some must differ.
            changed += old[id] != now[id];
        }
    }
    EXPECT_GT(added, 0);
    EXPECT_GT(changed, 0);
    // Nothing outside the summary moved.
    std::set<std::int64_t> upserted = tick["upserted"];
    for (const auto& [id, r] : old) {
        // Servers that are still listed and that the tick did not name must be unchanged in every
        // field.
        if (now.count(id) && !upserted.count(id)) {
            EXPECT_EQ(now[id], r) << id;
        }
    }
}

}  // namespace
}  // namespace kvsimtest
