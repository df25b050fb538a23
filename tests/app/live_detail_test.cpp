// A detail refresh also asks the server itself over the game's query protocol: against the
// simulator's own servers (--a2s), its values are live where it answers and the directory's
// where it is silent.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "directory/korvane_provider.h"
#include "fakes.h"
#include "support/recording_host.h"
#include "support/sim_process.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

class LiveDetailTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        sim_ = new kvtest::SimProcess(
            {"--a2s", "--servers", "40", "--seed", "12", "--delta-interval-ms", "0"});
    }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
    }
    void SetUp() override {
        sim_->get("/_sim/reset");
        KorvaneProvider rest(sim_->base());
        auto list = rest.Fetch(Context::background());
        ASSERT_TRUE(list) << list.error().text();
        for (const auto& s : *list)
            if (s.Status == 1 && s.OnlinePlayers - s.Bots >= 1 && server_.ID == 0) server_ = s;
        ASSERT_NE(server_.ID, 0);
        auto src = std::make_shared<kvtest::ScriptedSource>();
        src->next = *list;
        app_ = std::make_unique<App>(src, sim_->base());
        app_->setMeasureAddress([](const std::string&) -> Result<std::int64_t> { return 20; });
        app_->RefreshServers();
    }
    void set(const std::string& query) {
        sim_->get("/_sim/set?id=" + std::to_string(server_.ID) + "&" + query);
    }

    static kvtest::SimProcess* sim_;
    Server server_;
    kvtest::RecordingHost host_;  // before the App, which may call it while it ends
    std::unique_ptr<App> app_;
};

kvtest::SimProcess* LiveDetailTest::sim_ = nullptr;

TEST_F(LiveDetailTest, TheServersOwnValuesWhereItAnswers) {
    // The directory's players fail; the server's own list stands in, and its counts and map.
    sim_->get("/_sim/fault?target=players&status=500");
    set("map=de_live&online=7&bots=2&max=20");
    ServerDetailRefreshView r = app_->RefreshServerDetail(server_.Address);
    EXPECT_TRUE(r.Live);
    EXPECT_EQ(r.Map, "de_live");
    EXPECT_EQ(r.OnlinePlayers, 7);
    EXPECT_EQ(r.Bots, 2);
    EXPECT_EQ(r.MaxPlayers, 20);
    ASSERT_TRUE(r.Players);
    EXPECT_EQ(r.Players->size(), 5u);
    EXPECT_TRUE(r.PlayersError.empty()) << r.PlayersError;
    for (const auto& p : *r.Players)
        EXPECT_NE(p.Time.find(':'), std::string::npos) << p.Time;
    ASSERT_TRUE(r.Rules);
    bool idRule = false;
    for (const auto& [name, value] : *r.Rules)
        idRule |= name == "korvane_sim_id" && value == std::to_string(server_.ID);
    EXPECT_TRUE(idRule);
    EXPECT_TRUE(r.Changes.MapChanged);

    auto j = nlohmann::json::parse(toJSON(r));
    EXPECT_EQ(j["live"], true);
    EXPECT_TRUE(j["rules"].is_array());
}

TEST_F(LiveDetailTest, TheDirectorysWhereTheServerIsSilent) {
    sim_->get("/_sim/a2s_hostile?mode=silent&id=" + std::to_string(server_.ID));
    set("map=de_quiet");
    auto start = std::chrono::steady_clock::now();
    ServerDetailRefreshView r = app_->RefreshServerDetail(server_.Address);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(r.Live);
    EXPECT_FALSE(r.Rules);
    EXPECT_EQ(r.Map, "de_quiet");  // the directory's current value
    ASSERT_TRUE(r.Players) << r.PlayersError;
    auto j = nlohmann::json::parse(toJSON(r));
    EXPECT_EQ(j["live"], false);
    EXPECT_TRUE(j["rules"].is_null());
    // Opening the dialog asks only the directory.
    EXPECT_FALSE(app_->GetServerDetail(server_.Address).Live);
}

}  // namespace
}  // namespace kv
