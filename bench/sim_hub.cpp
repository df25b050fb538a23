// What the simulator costs: start-up time and memory for a large world, a full hub transfer
// over loopback, the list answer and one tick.
//
//   sim_hub [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/http_client.h"
#include "support/sim_process.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

// VmRSS and VmHWM of a process, in MiB.
std::pair<double, double> memoryOf(pid_t pid) {
    // The kernel writes these fields in kB, so a line "VmRSS: 51200 kB" gives 50.0 here; stod
    // skips the leading blanks and stops at the unit. If the file can't be opened or lacks a
    // field, that value stays 0.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    double rss = 0, hwm = 0;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) rss = std::stod(line.substr(6)) / 1024.0;
        if (line.rfind("VmHWM:", 0) == 0) hwm = std::stod(line.substr(6)) / 1024.0;
    }
    return {rss, hwm};
}

// One simulator per world size, kept for the whole run.
kvtest::SimProcess& simWith(int servers) {
    static std::map<int, std::unique_ptr<kvtest::SimProcess>> sims;
    // A size asked for the first time inserts a null pointer, which the test below turns into a
    // running process. Later benchmarks of the same size get that same process, so it keeps
    // whatever state and peak memory earlier ones left.
    auto& s = sims[servers];
    if (!s)
        s = std::make_unique<kvtest::SimProcess>(std::vector<std::string>{
            "--servers", std::to_string(servers), "--delta-interval-ms", "0"});
    return *s;
}

// Starts its own process in each iteration instead of using simWith, which would hand back one
// that is already running.
void BM_StartUp(benchmark::State& state) {
    const auto servers = std::to_string(state.range(0));
    double rss = 0, hwm = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        kvtest::SimProcess sim({"--servers", servers, "--delta-interval-ms", "0"});
        // Taken before the memory is read and before sim is destroyed, so neither counts towards
        // the manual time.
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        std::tie(rss, hwm) = memoryOf(sim.pid());
    }
    state.counters["rss_MiB"] = rss;
    state.counters["peak_MiB"] = hwm;
}
BENCHMARK(BM_StartUp)
    ->Arg(2000)
    ->Arg(50000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Connects, says hello, and reads until the filter options that end the transfer.
void BM_HubTransfer(benchmark::State& state) {
    kvtest::SimProcess& sim = simWith(static_cast<int>(state.range(0)));
    std::size_t bytes = 0, messages = 0;
    for (auto _ : state) {
        net::io_context ioc;
        websocket::stream<beast::tcp_stream> ws(ioc);
        beast::get_lowest_layer(ws).connect(
            {net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(sim.port())});
        ws.handshake("127.0.0.1", "/ws");
        ws.write(net::buffer(std::string(R"({"type":"hello","version":1,"app":"Korvane"})"
                                         "\n")));
        beast::flat_buffer buf;
        // Reset for each transfer, so the counters describe the last one and not a sum.
        bytes = messages = 0;
        for (;;) {
            ws.read(buf);
            std::string_view m(static_cast<const char*>(buf.data().data()), buf.size());
            bytes += m.size();
            ++messages;
            // A plain text search, so it relies on the key and value being written without a space
            // between them. It must come before the consume, because m points into buf.
            bool last = m.find("\"type\":\"filter_options\"") != std::string_view::npos;
            // read appends to the buffer; without this the next view would still hold the old
            // message and its bytes would be counted again.
            buf.consume(buf.size());
            if (last) break;
        }
        ws.close(websocket::close_code::normal);
    }
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["messages"] = static_cast<double>(messages);
    // The rate is servers times iterations over elapsed time: 10,000 servers at 50 ms a transfer
    // shows as 200,000 per second.
    state.counters["servers/s"] = benchmark::Counter(static_cast<double>(state.range(0)),
                                                     benchmark::Counter::kIsIterationInvariantRate);
    auto [rss, hwm] = memoryOf(sim.pid());
    state.counters["sim_rss_MiB"] = rss;
    state.counters["sim_peak_MiB"] = hwm;
}
BENCHMARK(BM_HubTransfer)->Arg(10000)->Arg(50000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ServerList(benchmark::State& state) {
    kvtest::SimProcess& sim = simWith(static_cast<int>(state.range(0)));
    kv::HttpClient http(std::chrono::seconds(30));
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto r = http.get(kv::Context::background(), sim.base() + "/api/servers");
        if (!r || r->status != 200) {
            state.SkipWithError("list request failed");
            return;
        }
        bytes = r->body.size();
    }
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_ServerList)->Arg(10000)->Arg(50000)->UseRealTime()->Unit(benchmark::kMillisecond);

// Wall time is used because the work happens in the simulator's process; the figure includes the
// request's round trip.
void BM_Tick(benchmark::State& state) {
    kvtest::SimProcess& sim = simWith(static_cast<int>(state.range(0)));
    for (auto _ : state)
        sim.get("/_sim/tick");
}
BENCHMARK(BM_Tick)->Arg(50000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
