// A hub warm-up of 10,000 servers from the simulator over loopback: the client's wall and CPU
// time from connect to the applied snapshot, and the resident memory of a back end holding it.
// And one hub tick after the transfer (500 servers changed, 10 replaced by new ones, as the
// simulator's ticks), from the decoded message to the App's list, as it is (the change merged in
// place) and as it was (the hub's whole list copied and replacing the App's). And the decoding
// of one tick's message alone, which is nearly all a hidden window costs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <new>
#include <thread>

#include "app/app.h"
#include "directory/hub_provider.h"
#include "directory/korvane_provider.h"
#include "support/app_peer.h"
#include "support/process_stats.h"
#include "support/sim_process.h"

// Every allocation of the process is counted, so a benchmark can say how many its work made.
namespace {
std::atomic<std::uint64_t> allocations{0};
}

// Not inlined: the compiler would otherwise pair an inlined new with the free below and warn.
[[gnu::noinline]] void* operator new(std::size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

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

std::string tickServer(int id, int host, int tick) {
    return "{\"id\":" + std::to_string(id) + ",\"name\":\"Community server #" + std::to_string(id) +
           " | Surf & Bhop\",\"map\":\"surf_" + std::to_string(tick) +
           "\",\"public_address\":\"127." + std::to_string(host / 65536 % 256) + "." +
           std::to_string(host / 256 % 256) + "." + std::to_string(host % 256) +
           ":27015\",\"location\":\"de\",\"status\":1,\"online_players\":" +
           std::to_string(tick % 40) + ",\"max_players\":64}";
}

// A hub client and a list holding `n` servers after a completed transfer, and 20 tick messages.
struct TickRig {
    kv::HubProvider hub{"", "", nullptr};
    std::vector<kv::Server> list;
    kv::PingState ping;
    kv::RowMarks marks;
    std::vector<std::string> ticks;
    std::size_t next = 0;
    explicit TickRig(int n) {
        hub.handleMessage(R"({"type":"welcome","total":0})");
        for (int from = 0; from < n; from += 500) {
            std::string batch = R"({"type":"batch","servers":[)";
            for (int i = from; i < std::min(n, from + 500); ++i)
                batch += (i > from ? "," : "") + tickServer(i, i, 0);
            hub.handleMessage(batch + "]}");
        }
        auto done = hub.handleMessage(R"({"type":"snapshot_complete","total":0})");
        kv::applyHubList(list, ping, marks, std::move(*done.update), kv::Clock::now());
        for (const auto& s : list)
            ping.results[s.Address] = 30;
        for (int t = 1; t <= 20; ++t) {
            std::string upsert;
            for (int k = 0; k < 500; ++k) {
                int id = (t * 499 + k * 17) % n;
                upsert += (k ? "," : "") + tickServer(id, id, t);
            }
            ticks.push_back(R"({"type":"delta","upsert":[)" + upsert + "]}");
        }
    }
    const std::string& tick() { return ticks[next++ % ticks.size()]; }
};

// What a tick costs now: the hub's list takes the change, the App merges it in place.
void BM_HubTickMerged(benchmark::State& state) {
    TickRig rig(int(state.range(0)));
    for (auto _ : state) {
        auto h = rig.hub.handleMessage(rig.tick());
        kv::applyHubList(rig.list, rig.ping, rig.marks, std::move(*h.update), kv::Clock::now());
    }
}

// What it cost before: the same, then the hub's whole list copied and replacing the App's.
void BM_HubTickAsWholeList(benchmark::State& state) {
    TickRig rig(int(state.range(0)));
    for (auto _ : state) {
        rig.hub.handleMessage(rig.tick());
        kv::HubUpdate u;
        u.Complete = true;
        u.Servers = rig.hub.Fetch(nullptr).value();
        kv::applyHubList(rig.list, rig.ping, rig.marks, std::move(u), kv::Clock::now());
    }
}

// A tick's delta as the simulator sends it: every key of a hub record, `n` records.
std::string hubDelta(int n, int tick) {
    std::string upsert;
    for (int k = 0; k < n; ++k) {
        int id = (tick * 499 + k * 17) % 10000;
        upsert +=
            std::string(k ? "," : "") + "{\"id\":" + std::to_string(id) +
            ",\"name\":\"Community server #" + std::to_string(id) +
            " | Surf & Bhop | 128 tick\",\"map\":\"surf_" + std::to_string(tick) +
            "\",\"public_address\":\"127.0." + std::to_string(id / 256 % 256) + "." +
            std::to_string(id % 256) +
            ":27015\",\"server_mod\":\"Surf\",\"online_players\":" + std::to_string(tick % 40) +
            ",\"max_players\":64,\"bots\":2,\"location\":\"de\",\"region_friendly_name\":"
            "\"Germany\",\"continent\":\"Europe\",\"latitude\":50.1109,\"longitude\":8.6821,"
            "\"status\":1,\"rank\":" +
            std::to_string(id % 7 ? id : -1) + "}";
    }
    return R"({"type":"delta","upsert":[)" + upsert + R"(],"remove":[1,2,3]})";
}

// One tick's message decoded to records, nothing else: per message, and allocations per message.
void BM_DecodeHubDelta(benchmark::State& state) {
    std::string text = hubDelta(int(state.range(0)), 7);
    std::uint64_t before = allocations.load();
    for (auto _ : state) {
        auto m = kv::decodeHubMessage(text);
        benchmark::DoNotOptimize(m);
    }
    state.counters["allocs_per_msg"] =
        double(allocations.load() - before) / double(state.iterations());
    state.counters["MB_per_s"] = benchmark::Counter(double(text.size()) * state.iterations() / 1e6,
                                                    benchmark::Counter::kIsRate);
}

BENCHMARK(BM_DecodeHubDelta)->Arg(500)->Arg(1300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HubTickMerged)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HubTickAsWholeList)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HubWarmUp10k)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
