#include <gtest/gtest.h>

#include <map>

#include "directory/hub_provider.h"

namespace kv {
namespace {

std::string payload(int id, const char* extra = "") {
    return "{\"id\":" + std::to_string(id) + ",\"name\":\"s" + std::to_string(id) +
           "\",\"public_address\":\"127.0.0." + std::to_string(id) +
           ":27015\",\"location\":\"de\",\"status\":1" + extra + "}";
}

std::vector<std::int64_t> ids(const std::vector<Server>& list) {
    std::vector<std::int64_t> out;
    for (auto& s : list)
        out.push_back(s.ID);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(HubMessages, TransferAndDeltas) {
    HubProvider hub("http://127.0.0.1:1", "", nullptr);

    auto w = hub.handleMessage(R"({"type":"welcome","snapshot_version":3,"total":4})");
    ASSERT_TRUE(w.update);
    EXPECT_FALSE(w.update->StatsOnly);
    EXPECT_TRUE(w.update->Warming);
    EXPECT_EQ(w.update->Total, 4);

    // A batch: stored by id (a later duplicate wins), delivered as a status update carrying
    // the batch's servers in message order, duplicates included.
    auto b = hub.handleMessage(R"({"type":"batch","servers":[)" + payload(1) + "," + payload(2) +
                               "," + payload(1, R"(,"name":"again")") + "]}");
    ASSERT_TRUE(b.update);
    EXPECT_TRUE(b.update->StatsOnly);
    ASSERT_EQ(b.update->Servers.size(), 3u);
    EXPECT_EQ(b.update->Servers[2].Name, "again");
    auto list = hub.Fetch(nullptr);
    ASSERT_TRUE(list);
    EXPECT_EQ(ids(*list), (std::vector<std::int64_t>{1, 2}));

    auto p = hub.handleMessage(R"({"type":"progress","loaded":2,"total":4,"warming":true})");
    ASSERT_TRUE(p.update);
    EXPECT_TRUE(p.update->StatsOnly);
    EXPECT_TRUE(p.update->Servers.empty());
    EXPECT_EQ(hub.Status().loaded, 2);

    auto done = hub.handleMessage(R"({"type":"snapshot_complete","total":2})");
    ASSERT_TRUE(done.update);
    EXPECT_FALSE(done.update->Warming);
    EXPECT_EQ(done.update->Loaded, 2);
    EXPECT_EQ(ids(done.update->Servers), (std::vector<std::int64_t>{1, 2}));

    // Upserted and removed in one delta ends removed; an absent id is ignored. The update is
    // the change: what the list took, and the ids that leave.
    auto d = hub.handleMessage(R"({"type":"delta","upsert":[)" + payload(3) + "," + payload(2) +
                               R"(],"remove":[2,99]})");
    ASSERT_TRUE(d.update);
    EXPECT_EQ(ids(d.update->Servers), (std::vector<std::int64_t>{3}));
    EXPECT_EQ(d.update->Removed, (std::vector<std::int64_t>{2, 99}));
    EXPECT_EQ(ids(*hub.Fetch(nullptr)), (std::vector<std::int64_t>{1, 3}));

    // A progress report without warming ends the warm-up.
    hub.handleMessage(R"({"type":"progress","loaded":1,"total":1})");
    EXPECT_FALSE(hub.Status().warming);

    // A new welcome empties the list until the next batch.
    hub.handleMessage(R"({"type":"welcome","total":9})");
    EXPECT_TRUE(hub.Fetch(nullptr)->empty());
}

TEST(HubMessages, RecordConversion) {
    HubProvider hub("", "", nullptr);
    auto b = hub.handleMessage(
        R"({"type":"batch","servers":[{"id":5,"name":"n","map":"de_dust2","public_address":"127.0.0.5:1",
        "server_mod":"Surf","online_players":14,"max_players":32,"bots":4,"location":"de",
        "region_friendly_name":"","continent":"Europe","latitude":52.5,"longitude":null,
        "status":1,"rank":null,"unknown":{"x":1}}]})");
    ASSERT_TRUE(b.update);
    const Server& s = b.update->Servers.at(0);
    EXPECT_EQ(s.RegionName, "DE");
    EXPECT_EQ(s.Continent, "Europe");
    EXPECT_EQ(s.Latitude, 52.5);
    EXPECT_FALSE(s.Longitude.has_value());
    EXPECT_FALSE(s.Rank.has_value());
    EXPECT_FALSE(s.DistanceKm.has_value());
    EXPECT_EQ(s.Ping, 0);
    EXPECT_EQ(s.PlayersLabel(), "10(4)/32");
}

TEST(HubMessages, BadAndUnknownMessages) {
    HubProvider hub("", "", nullptr);
    hub.handleMessage(R"({"type":"batch","servers":[)" + payload(1) + "]}");
    struct Case {
        const char* text;
        bool update;
    };
    const Case cases[] = {
        {"not json", false},
        {"[1,2]", false},
        {R"({"type":7})", false},
        {R"({"type":"progress","loaded":"many"})", false},
        {R"({"type":"surprise"})", true},
        {R"({"no_type":1})", true},
    };
    for (const auto& c : cases) {
        auto h = hub.handleMessage(c.text);
        EXPECT_EQ(h.update.has_value(), c.update) << c.text;
        EXPECT_FALSE(h.end) << c.text;
        if (h.update) {
            EXPECT_FALSE(h.update->StatsOnly);
            EXPECT_EQ(h.update->Servers.size(), 1u);
        }
    }
    EXPECT_EQ(hub.Fetch(nullptr)->size(), 1u);

    auto e = hub.handleMessage(R"({"type":"error","message":"Invalid API key: <x>"})");
    EXPECT_FALSE(e.update);
    ASSERT_TRUE(e.end);
    EXPECT_EQ(e.end->text(), "Invalid API key: <x>");
}

// Records from strangers: a bad one is left out and counted, the rest of its message is kept,
// broken text is repaired and long text is cut.
TEST(HubMessages, HostileRecords) {
    HubProvider hub("", "", nullptr);
    std::vector<std::string> log;
    hub.logFn = [&](const std::string& line) { log.push_back(line); };
    auto named = [](int id, const std::string& nameJson) {
        return "{\"id\":" + std::to_string(id) + ",\"name\":" + nameJson + "}";
    };
    const std::string longName(100'000, 'W');
    std::string accents;
    for (int i = 0; i < 300; ++i)
        accents += "\u00e9";  // two bytes each once decoded
    auto b = hub.handleMessage(
        R"({"type":"batch","servers":[)" + payload(1) + R"(,{"id":"text id"},)" +
        R"({"id":18446744073709551615},{"id":9223372036854775808},)" + named(2, R"("cut \ud83d")") +
        "," + named(3, "\"raw \xff\xc3 end\"") + "," + named(4, R"("pair \ud83d\ude00 \udc00")") +
        "," + named(5, "\"" + longName + "\"") + "," + named(6, "\"" + accents + "\"") + "]}");
    ASSERT_TRUE(b.update);
    EXPECT_EQ(ids(hub.Fetch(nullptr).value()), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind("hub batch: skipped 3 of 9 records (first: ", 0), 0u) << log[0];

    std::map<std::int64_t, std::string> names;
    for (const auto& s : b.update->Servers)
        names[s.ID] = s.Name;
    EXPECT_EQ(names[2], "cut \uFFFD");
    EXPECT_EQ(names[3], "raw \uFFFD\uFFFD end");
    EXPECT_EQ(names[4], "pair \U0001F600 \uFFFD");
    EXPECT_EQ(names[5], std::string(255, 'W') + "\u2026");
    std::string cutAccents;
    for (int i = 0; i < 255; ++i)
        cutAccents += "\u00e9";
    EXPECT_EQ(names[6], cutAccents + "\u2026");

    // A delta: bad upserts and bad removals are skipped alone; one line for the message.
    log.clear();
    auto d = hub.handleMessage(R"({"type":"delta","upsert":[{"id":1.5},)" + payload(7) +
                               R"(],"remove":[2,"3",18446744073709551615,4]})");
    ASSERT_TRUE(d.update);
    EXPECT_EQ(ids(hub.Fetch(nullptr).value()), (std::vector<std::int64_t>{1, 3, 5, 6, 7}));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind("hub delta: skipped 3 of 6 records", 0), 0u) << log[0];

    // Clean messages log nothing.
    log.clear();
    hub.handleMessage(R"({"type":"batch","servers":[)" + payload(8) + "]}");
    EXPECT_TRUE(log.empty());

    // A continent is cut like every other text the page shows.
    auto c = hub.handleMessage(R"({"type":"batch","servers":[{"id":9,"continent":")" + longName +
                               R"("}]})");
    ASSERT_TRUE(c.update);
    ASSERT_EQ(c.update->Servers.size(), 1u);
    EXPECT_EQ(c.update->Servers[0].Continent, std::string(127, 'W') + "\u2026");
}

// Updates say when their list is the hub's whole list, so the application may replace its own,
// and when they change the whole list, so it may merge the change and drop what left.
TEST(HubMessages, CompleteListsAndChangesToThemAreMarked) {
    HubProvider hub("", "", nullptr);
    auto marks = [&](const std::string& text) {
        auto u = *hub.handleMessage(text).update;
        return std::pair{u.Complete, u.Delta};
    };
    using Marks = std::pair<bool, bool>;
    EXPECT_EQ(marks(R"({"type":"welcome","total":2})"), Marks(false, false));
    EXPECT_EQ(marks(R"({"type":"batch","servers":[)" + payload(1) + "]}"), Marks(false, false));
    // A delta during the transfer carries the partial list as it stands, batches included.
    auto partial = hub.handleMessage(R"({"type":"delta","upsert":[)" + payload(2) + "]}");
    EXPECT_FALSE(partial.update->Complete || partial.update->Delta);
    EXPECT_EQ(ids(partial.update->Servers), (std::vector<std::int64_t>{1, 2}));
    auto whole = hub.handleMessage(R"({"type":"snapshot_complete","total":2})");
    EXPECT_TRUE(whole.update->Complete);
    EXPECT_EQ(ids(whole.update->Servers), (std::vector<std::int64_t>{1, 2}));
    // After it, a delta is the change alone.
    auto d = hub.handleMessage(R"({"type":"delta","upsert":[)" + payload(3) + R"(],"remove":[1]})");
    EXPECT_FALSE(d.update->Complete);
    EXPECT_TRUE(d.update->Delta);
    EXPECT_EQ(ids(d.update->Servers), (std::vector<std::int64_t>{3}));
    EXPECT_EQ(d.update->Removed, (std::vector<std::int64_t>{1}));
    EXPECT_EQ(marks(R"({"type":"welcome","total":2})"), Marks(false, false));
    EXPECT_EQ(marks(R"({"type":"delta","remove":[3]})"), Marks(false, false));
}

TEST(HubMessages, FilterOptions) {
    HubProvider hub("", "", nullptr);
    EXPECT_FALSE(hub.CachedFilterMeta());
    EXPECT_EQ(hub.FetchGameModes(nullptr).error().text(), "filter options not loaded from hub yet");

    auto empty = hub.handleMessage(R"({"type":"filter_options","game_modes":[],"locations":{}})");
    ASSERT_TRUE(empty.update);
    EXPECT_TRUE(empty.update->FiltersOnly);
    EXPECT_FALSE(hub.FiltersReady());
    EXPECT_EQ(hub.FetchLocations(nullptr).error().text(), "filter options not loaded from hub yet");

    auto full =
        hub.handleMessage(R"({"type":"filter_options","game_modes":[{"id":"Surf","name":"Surf"}],
        "locations":{"countries":[{"code":"de","name":"Germany","count":2}],"regions":["Europe"],
        "countriesByRegion":{"Europe":[{"code":"de","name":"Germany","count":2}]}}})");
    ASSERT_TRUE(full.update && full.update->FilterMeta);
    EXPECT_EQ(full.update->Error, "");
    EXPECT_TRUE(hub.FiltersReady());
    auto meta = hub.CachedFilterMeta();
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->Locations.CountriesByRegion.at("Europe").at(0).Code, "de");
    EXPECT_EQ(hub.FetchGameModes(nullptr)->at(0).ID, "Surf");

    // Game modes without countries: modes are served, locations are not.
    hub.handleMessage(R"({"type":"filter_options","game_modes":[{"id":"KZ","name":"KZ"}]})");
    EXPECT_TRUE(hub.FetchGameModes(nullptr));
    EXPECT_FALSE(hub.FetchLocations(nullptr));
    EXPECT_TRUE(hub.CachedFilterMeta()->Locations.CountriesByRegion.empty());
}

}  // namespace
}  // namespace kv
