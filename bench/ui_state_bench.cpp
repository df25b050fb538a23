// Cost of one push of the whole list: building the UI state and writing its JSON; and of one
// push of a tick (500 changed rows in every 10,000, as the simulator's ticks): the changed rows
// built and the delta written, after a look at every server (BM_TickAsDelta, a test's writes
// that name nothing, and BM_HubTickPushed/…/1) or at the servers the tick's merge marked
// (BM_HubTickPushed/…/0, as the App pushes a hub tick).
#include <benchmark/benchmark.h>

#include "app/app.h"
#include "support/app_peer.h"

namespace {

class NoSource : public kv::Provider {
  public:
    kv::Result<std::vector<kv::Server>> Fetch(const kv::ContextPtr&) override {
        return std::vector<kv::Server>{};
    }
};

kv::Server benchServer(int i) {
    kv::Server s;
    s.ID = 100000 + i;
    s.Name = "Community server #" + std::to_string(i) + " | Surf & Bhop <24/7> \u2605";
    s.Map = i % 3 ? "surf_utopia_v3" : "de_dust2";
    s.Address = "127." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) +
                "." + std::to_string(i % 256) + ":27015";
    s.Mod = "Surf";
    s.OnlinePlayers = i % 40;
    s.MaxPlayers = 64;
    s.Bots = i % 5;
    s.Location = "de";
    s.RegionName = "Germany";
    s.Continent = "Europe";
    s.Latitude = 50.1 + i % 7;
    s.Longitude = 8.6 + i % 5;
    s.Status = i % 10 ? 1 : 0;
    if (i % 4) s.Rank = i;
    return s;
}

void fill(kv::AppState& st, int rows) {
    for (int i = 0; i < rows; ++i) {
        kv::Server s = benchServer(i);
        if (i % 2) st.ping.results[s.Address] = 20 + i % 100;
        st.ping.probeDone[s.Address] = true;
        st.servers.push_back(std::move(s));
    }
    st.userGeoReady = true;
    st.userLat = 52.5;
    st.userLon = 13.4;
}

std::unique_ptr<kv::App> appWith(int rows) {
    auto app = std::make_unique<kv::App>(std::make_shared<NoSource>(), "http://127.0.0.1:9780");
    fill(*kvtest::AppPeer::write(*app), rows);
    return app;
}

void BM_BuildUIState(benchmark::State& state) {
    auto app = appWith(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(app->buildUIState());
}

void BM_BuildUIStateAndJSON(benchmark::State& state) {
    auto app = appWith(int(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string json = kv::toJSON(app->buildUIState());
        bytes = json.size();
        benchmark::DoNotOptimize(json);
    }
    state.counters["json_bytes"] = double(bytes);
}

void BM_TickAsDelta(benchmark::State& state) {
    auto app = appWith(int(state.range(0)));
    kv::PushComposer composer;
    composer.setPageTakesDeltas();
    composer.push(*kvtest::AppPeer::read(*app), true);
    std::size_t bytes = 0, tick = 0;
    for (auto _ : state) {
        state.PauseTiming();
        {
            auto st = kvtest::AppPeer::write(*app);
            for (std::size_t i = tick % 20; i < st->servers.size(); i += 20)
                st->servers[i].OnlinePlayers = (st->servers[i].OnlinePlayers + 1) % 40;
        }
        ++tick;
        state.ResumeTiming();
        std::string json = composer.push(*kvtest::AppPeer::read(*app), true);
        bytes = json.size();
        benchmark::DoNotOptimize(json);
    }
    state.counters["json_bytes"] = double(bytes);
}

// A hub tick as the App takes it, merged into the list (not timed), then pushed: n/20 servers
// changed, two removed and two new. Arg 1 has the push look at every server, as before marks.
void BM_HubTickPushed(benchmark::State& state) {
    const int n = int(state.range(0));
    const bool lookAtAll = state.range(1) != 0;
    kv::AppState st;
    fill(st, n);
    kv::PushComposer composer;
    composer.setPageTakesDeltas();
    composer.push(st, true);
    std::size_t bytes = 0;
    int tick = 0, next = n;
    for (auto _ : state) {
        state.PauseTiming();
        kv::HubUpdate u;
        u.Delta = true;
        for (std::size_t i = tick % 20; i < st.servers.size(); i += 20) {
            kv::Server s = st.servers[i];
            s.OnlinePlayers = (s.OnlinePlayers + 1) % 40;
            u.Servers.push_back(std::move(s));
        }
        for (int k = 0; k < 2; ++k) {
            u.Removed.push_back(st.servers[(tick * 7919 + k * 104729) % st.servers.size()].ID);
            u.Servers.push_back(benchServer(next++));
        }
        kv::applyHubList(st.servers, st.ping, st.rowMarks, std::move(u), kv::Clock::now());
        if (lookAtAll) st.rowMarks.touchAll();
        ++tick;
        state.ResumeTiming();
        std::string json = composer.push(st, true);
        bytes = json.size();
        benchmark::DoNotOptimize(json);
    }
    state.counters["json_bytes"] = double(bytes);
}

BENCHMARK(BM_HubTickPushed)
    ->ArgsProduct({{10000, 50000}, {0, 1}})
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TickAsDelta)
    ->Arg(10000)
    ->Arg(50000)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildUIState)
    ->Arg(2000)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildUIStateAndJSON)
    ->Arg(2000)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
