// One server's detail against the simulator over loopback: GetServerDetail (the players
// request and the JSON the page gets) and RefreshServerDetail with the latency measurement
// scripted out, so the figure is the back end's own work plus the directory's two answers.
#include <benchmark/benchmark.h>

#include "app/app.h"
#include "directory/korvane_provider.h"
#include "support/sim_process.h"

namespace {

// A REST-like source that hands the simulator's list to the App once.
class ListSource : public kv::Provider {
  public:
    explicit ListSource(std::vector<kv::Server> list) : list_(std::move(list)) {}
    kv::Result<std::vector<kv::Server>> Fetch(const kv::ContextPtr&) override { return list_; }

  private:
    std::vector<kv::Server> list_;
};

struct Fixture {
    kvtest::SimProcess sim{{"--servers", "2000", "--delta-interval-ms", "0"}};
    std::unique_ptr<kv::App> app;
    std::string address;
    std::size_t players = 0;

    Fixture() {
        kv::KorvaneProvider rest(sim.base());
        auto list = rest.Fetch(kv::Context::background());
        if (!list) throw std::runtime_error(list.error().text());
        // The busiest online server: the longest player list.
        const kv::Server* best = nullptr;
        for (const auto& s : *list)
            if (s.Status == 1 &&
                (!best || s.OnlinePlayers - s.Bots > best->OnlinePlayers - best->Bots))
                best = &s;
        address = best->Address;
        players = static_cast<std::size_t>(best->OnlinePlayers - best->Bots);
        app = std::make_unique<kv::App>(std::make_shared<ListSource>(*list), sim.base());
        app->setMeasureAddress([](const std::string&) -> kv::Result<std::int64_t> { return 30; });
        app->RefreshServers();
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_GetServerDetail(benchmark::State& state) {
    Fixture& f = fixture();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string json = kv::toJSON(f.app->GetServerDetail(f.address));
        bytes = json.size();
        benchmark::DoNotOptimize(json);
    }
    state.counters["players"] = static_cast<double>(f.players);
    state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GetServerDetail)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_RefreshServerDetail(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(kv::toJSON(f.app->RefreshServerDetail(f.address)));
}
BENCHMARK(BM_RefreshServerDetail)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
