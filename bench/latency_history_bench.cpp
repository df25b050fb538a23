// The memory the latency history adds for 50,000 servers with 60 values each (target: at most
// 15 MB), measured as the heap the allocator hands out (mallinfo2) before and after filling it,
// and the time one measurement takes to record once the history is full.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>
#include <string>
#include <vector>

#include "app/latency_history.h"

namespace {

constexpr int kServers = 50'000;

// Addresses shaped like the directory's: dotted IPv4 and a port, most too long to sit inside a
// string object itself.
std::vector<std::string> addresses() {
    std::vector<std::string> out;
    out.reserve(kServers);
    for (int i = 0; i < kServers; ++i)
        out.push_back(std::to_string(185 + i % 40) + "." + std::to_string(i / 256 % 256) + "." +
                      std::to_string(i % 256) + "." + std::to_string(100 + i % 150) + ":" +
                      std::to_string(27015 + i % 20));
    return out;
}

std::size_t heapInUse() {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

void BM_LatencyHistoryMemory(benchmark::State& state) {
    auto list = addresses();
    double bytes = 0;
    for (auto _ : state) {
        std::size_t before = heapInUse();
        auto h = std::make_unique<kv::LatencyHistory>();
        for (int round = 0; round < 60; ++round)
            for (int i = 0; i < kServers; ++i)
                h->record(list[i], 20 + (i + round) % 90);
        bytes = static_cast<double>(heapInUse() - before);
        benchmark::DoNotOptimize(h->size());
    }
    state.counters["MB_at_50k_x60"] = bytes / 1e6;
    state.counters["bytes_per_server"] = bytes / kServers;
}
BENCHMARK(BM_LatencyHistoryMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LatencyHistoryRecord(benchmark::State& state) {
    auto list = addresses();
    kv::LatencyHistory h;
    for (int i = 0; i < kServers; ++i)
        h.record(list[i], 30);
    std::size_t i = 0;
    for (auto _ : state) {
        h.record(list[i], 25 + static_cast<std::int64_t>(i % 50));
        if (++i == list.size()) i = 0;
    }
}
BENCHMARK(BM_LatencyHistoryRecord);

}  // namespace

BENCHMARK_MAIN();
