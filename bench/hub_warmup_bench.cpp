// A hub warm-up of 10,000 servers from the simulator over loopback: the client's wall and CPU
// time from connect to the applied snapshot, and the resident memory of a back end holding it.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <thread>

#include "app/app.h"
#include "directory/hub_provider.h"
#include "directory/korvane_provider.h"
#include "support/app_peer.h"
#include "support/process_stats.h"
#include "support/sim_process.h"

namespace {

// Takes every push like the window host would (the JSON is built), then drops it.
class DiscardingHost : public kv::platform::HostContext {
  public:
    void emit(std::string_view, std::string payload) override { bytes += payload.size(); }
    void show() override {}
    void hide() override {}
    void minimise() override {}
    void unminimise() override {}
    void maximise() override {}
    void unmaximise() override {}
    bool isMaximised() override { return false; }
    void quit() override {}
    void runScript(std::string) override {}
    kv::Status setClipboardText(std::string) override { return {}; }
    void startDrag() override {}
    void logWarning(std::string_view) override {}
    std::uint64_t nativeWindow() override { return 0; }
    std::atomic<std::size_t> bytes{0};
};

long rssKiB() {
    return kvbench::procStatus("VmRSS:");
}

void BM_HubWarmUp10k(benchmark::State& state) {
    kvtest::SimProcess sim({"--servers", "10000", "--delta-interval-ms", "0"});
    long rssBefore = rssKiB();
    long rssHolding = 0;
    for (auto _ : state) {
        auto rest = std::make_shared<kv::KorvaneProvider>(sim.base());
        auto hub = std::make_shared<kv::HubProvider>(sim.base(), "", rest);
        kv::App app(hub, sim.base());
        app.setMeasureHosts([](auto&&...) {});  // latency is not part of this figure
        DiscardingHost host;
        app.startup(host);
        {
            auto st = kvtest::AppPeer::write(app);
            st->uiReady = true;
        }
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        auto ctx = kv::Context::withCancel(kv::Context::background());

        double cpu0 = kvbench::processCpuSeconds();
        auto t0 = std::chrono::steady_clock::now();
        std::thread stream([&] {
            hub->Subscribe(ctx, [&](kv::HubUpdate u) {
                bool complete = !u.StatsOnly && !u.FiltersOnly && !u.Warming && u.Total > 0;
                app.applyHubUpdate(std::move(u));
                if (complete) {
                    std::lock_guard lk(mu);
                    done = true;
                    cv.notify_all();
                }
            });
        });
        {
            std::unique_lock lk(mu);
            cv.wait(lk, [&] { return done; });
        }
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double cpu = kvbench::processCpuSeconds() - cpu0;
        state.SetIterationTime(wall);
        state.counters["client_cpu_ms"] = cpu * 1000;
        state.counters["wall_ms"] = wall * 1000;
        state.counters["pushed_MB"] = double(host.bytes.load()) / 1e6;
        rssHolding = rssKiB();
        ctx->cancel();
        stream.join();
        app.shutdownTasks();
    }
    state.counters["rss_MB_holding_10k"] = double(rssHolding) / 1024;
    state.counters["rss_MB_before"] = double(rssBefore) / 1024;
}

BENCHMARK(BM_HubWarmUp10k)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
