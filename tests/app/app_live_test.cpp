// The application object with real server sources talking to the simulator.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "directory/hub_provider.h"
#include "directory/korvane_provider.h"
#include "support/recording_host.h"
#include "support/sim_process.h"

namespace kv {
namespace {

using json = nlohmann::json;

// Looks through every state pushed so far, not just the newest, so a state that was shown only
// briefly, such as a loading text, still counts. json::parse throws on a payload that is not valid
// JSON.
bool stateMatches(const std::vector<kvtest::RecordingHost::Event>& events,
                  const std::function<bool(const json&)>& pred) {
    for (const auto& e : events)
        if (e.name == "servers-updated" && pred(json::parse(e.payload))) return true;
    return false;
}

TEST(AppLive, HubWarmUpOfTenThousandServers) {
    // A pause after every batch makes the transfer last long enough to show its progress.
    kvtest::SimProcess sim(
        {"--servers", "10000", "--delta-interval-ms", "0", "--hub-fault", "batch_delay_ms=40"});
    auto rest = std::make_shared<KorvaneProvider>(sim.base());
    auto hub = std::make_shared<HubProvider>(sim.base(), "", rest);
    App app(hub, sim.base());
    // Atomic because the measuring callback may run on another thread than the one that reads the
    // counters at the end.
    std::atomic<int> fullRuns{0};
    std::atomic<std::size_t> measured{0};
    app.setBootstrapDelay(std::chrono::milliseconds(0));
    app.setMeasureHosts(
        [&](const ContextPtr&, const std::vector<std::string>& targets, int, const auto&) {
            fullRuns++;
            measured = targets.size();
        });
    kvtest::RecordingHost host;
    app.startup(host);
    app.domReady(host);

    // Waits for the full count and the end of the warm-up in one and the same state. Ten thousand
    // rows with hub_warming still set would not do, since the checks below rely on both.
    ASSERT_TRUE(host.waitFor([](const auto& ev) {
        return stateMatches(
            ev, [](const json& s) { return s["count"] == 10000 && !s["hub_warming"].get<bool>(); });
    }));
    UIState st = app.buildUIState();
    EXPECT_EQ(st.Count, 10000);
    EXPECT_EQ(st.HubLoaded, st.HubTotal);
    EXPECT_FALSE(st.HubWarming);
    EXPECT_TRUE(st.HubConnected);
    EXPECT_TRUE(st.Status.starts_with("Connected to hub \u00B7 ")) << st.Status;
    // Loading texts were shown on the way.
    EXPECT_TRUE(stateMatches(host.events(), [](const json& s) {
        return s["status"].get<std::string>().starts_with("Loading servers ");
    }));
    ASSERT_TRUE(host.waitFor([](const auto& ev) {
        for (const auto& e : ev)
            if (e.name == "filters-updated") return true;
        return false;
    }));
    auto filters = json::parse(host.events("filters-updated").back().payload);
    EXPECT_EQ(filters["api_base"], sim.base());
    EXPECT_TRUE(filters["loaded"].get<bool>());
    EXPECT_EQ(app.buildUIState().FilterOptions->APIBase, sim.base());

    // A delta reaches the rows.
    json tick = json::parse(sim.get("/_sim/tick"));
    // The tick's answer names the ids it upserted; the last of them must turn up among the rows of
    // some pushed state.
    std::int64_t added = tick["upserted"].back();
    ASSERT_TRUE(host.waitFor([&](const auto& ev) {
        return stateMatches(ev, [&](const json& s) {
            for (const auto& r : s["servers"])
                if (r["id"] == added) return true;
            return false;
        });
    }));
    app.prepareQuit();
    app.shutdownTasks();
    // The end of the warm-up started one full latency run over the online servers.
    EXPECT_EQ(fullRuns.load(), 1);
    // Online adds up as 0 or 1. The rows come from st, taken before the tick, so the server the
    // tick brought is not expected in the warm-up's latency run.
    std::size_t online = 0;
    for (const auto& r : st.Servers)
        online += r.Online;
    EXPECT_EQ(measured.load(), online);
}

TEST(AppLive, WrongHubKeyShowsTheHubsError) {
    kvtest::SimProcess sim({"--servers", "10", "--hub-key", "right"});
    auto hub = std::make_shared<HubProvider>(sim.base(), "wrong", nullptr);
    kvtest::RecordingHost host;
    App app(hub, sim.base());
    app.startup(host);
    app.domReady(host);
    ASSERT_TRUE(host.waitFor([](const auto& ev) {
        return stateMatches(ev, [](const json& s) { return s["error"] == "invalid api key"; });
    }));
    // The words take 17 bytes and the ellipsis 3 more in UTF-8, so 20 bytes hold just the message
    // and leave out a time that may follow it.
    EXPECT_EQ(app.buildUIState().Status.substr(0, 20), "Connecting to hub\u2026");
}

TEST(AppLive, RestRefreshAndFilterOptions) {
    kvtest::SimProcess sim({"--servers", "120", "--delta-interval-ms", "0"});
    kvtest::RecordingHost host;
    App app(std::make_shared<KorvaneProvider>(sim.base()), sim.base());
    // With no gap between pushes, the one from domReady and the one from the refresh stay two
    // separate events, which the count of 2 below needs.
    app.setPushGap(std::chrono::milliseconds(0));
    app.startup(host);
    app.domReady(host);
    UIState st = app.RefreshServers();
    EXPECT_EQ(st.Count, 120);
    EXPECT_EQ(st.Error, "");
    EXPECT_TRUE(st.Status.starts_with("Connected \u00B7 "));
    EXPECT_EQ(host.events("servers-updated").size(), 2u);  // page ready, then the refresh

    FilterOptions f = app.RefreshFilterOptions();
    EXPECT_TRUE(f.Loaded);
    EXPECT_FALSE(f.Locations.CountriesByRegion.empty());
    EXPECT_TRUE(app.buildUIState().FilterOptions.has_value());

    // From here on the simulator answers the server list with status 500. The refresh must report
    // that error and still keep the 120 servers fetched before.
    sim.get("/_sim/fault?target=servers&status=500");
    st = app.RefreshServers();
    EXPECT_EQ(st.Count, 120);
    EXPECT_EQ(st.Error, "api /api/servers returned status 500");
}

}  // namespace
}  // namespace kv
