// The TCP fallback: the time a connection to the game port takes to open. Servers that drop
// ICMP still answer there, and the handshake costs one round trip.
#include <chrono>

#include "ping/ping_internal.h"
#include "platform/net.h"
#include "platform/probe.h"

namespace kv::ping {

Result<std::int64_t> measureTCP(const std::string& address) {
    using Steady = std::chrono::steady_clock;
    const auto start = Steady::now();
    const auto deadline = start + std::chrono::milliseconds(kTcpTimeoutMs);

    auto [host, port] = splitAddress(address);
    if (port.empty()) return fail("tcp connect " + address + ": missing port in address");
    auto targets = platform::resolveAddress(host, port);
    if (!targets) return fail(targets.error());
    auto loop = platform::openProbeLoop();
    if (!loop) return fail(loop.error());

    // Each of the resolver's addresses in turn, all within the one deadline; a time-out ends it.
    std::string err = "Connection timed out";
    std::vector<platform::ProbeEvent> events;
    for (const auto& target : *targets) {
        if (auto started = (*loop)->startConnect(0, target); !started) {
            err = started.error().text();
            continue;
        }
        events.clear();
        while (events.empty() && Steady::now() < deadline)
            (*loop)->wait(deadline, events);
        if (events.empty()) {
            (*loop)->closeConnect(0);
            err = "Connection timed out";
            break;
        }
        if (events.front().kind == platform::ProbeEvent::Kind::connectFailed) {
            err = events.front().error.text();
            continue;
        }
        auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count();
        if (ms <= 1) return fail("tcp rtt too low");
        return static_cast<std::int64_t>(ms);
    }
    return fail("tcp connect " + address + ": " + err);
}

}  // namespace kv::ping
