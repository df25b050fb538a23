// Measuring one host: ICMP echo first, then the game's own query on its port, then the TCP connect
// to that port.
#include <algorithm>
#include <chrono>

#include "ping/ping.h"
#include "ping/ping_internal.h"
#include "query/query.h"

namespace kv::ping {

// The port is whatever follows the last colon and is not checked: "a:" gives host "a" with an
// empty port, and ":80" gives an empty host. For "[::1]:80" the last colon is at 5 and the closing
// bracket at 4, so the host is the three characters from 1, "::1".
HostPort splitAddress(std::string_view address) {
    HostPort whole{std::string(address), {}};
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return whole;
    std::string_view host;
    std::size_t hostStart = 0, hostEnd = 0;  // no brackets may appear outside these bounds
    if (!address.empty() && address.front() == '[') {
        auto close = address.find(']');
        // The closing bracket must be followed directly by the port's colon.
        if (close == std::string_view::npos || close + 1 != colon) return whole;
        host = address.substr(1, close - 1);
        hostStart = 1;
        hostEnd = close + 1;
    } else {
        host = address.substr(0, colon);
        if (host.find(':') != std::string_view::npos) return whole;  // IPv6 without brackets
    }
    // Both searches run on into the port, so "h:8]0" comes back whole too. For a bracketed host
    // they start just past the one bracket of each kind that is allowed.
    if (address.find('[', hostStart) != std::string_view::npos) return whole;
    if (address.find(']', hostEnd) != std::string_view::npos) return whole;
    return {std::string(host), std::string(address.substr(colon + 1))};
}

Result<std::int64_t> measureHostWithICMP(const std::string& host, const std::string& port,
                                         const IcmpMeasure& icmp) {
    if (host.empty()) return fail("empty host");
    if (auto ms = icmp(host); ms && *ms > 0) return *ms;
    if (!port.empty()) {
        // splitAddress dropped the brackets, so an IPv6 host needs them back: "::1" and "80" make
        // "[::1]:80". Joined as "::1:80" it would not split again, and measureTCP would fail for
        // want of a port.
        std::string addr =
            host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
        if (auto ms = measureA2S(addr); ms && *ms > 0) return *ms;
        if (auto ms = measureTCP(addr); ms && *ms > 0) return *ms;
    }
    return fail("unreachable");
}

Result<std::int64_t> measureA2S(const std::string& address) {
    query::Options options;
    options.deadline = std::chrono::milliseconds(kA2sTimeoutMs);
    query::Answer a = query::QueryServer(nullptr, address, options);
    if (!a.info) return fail("a2s " + address + ": " + a.error);
    // The cast drops the fraction, so 900 microseconds become 0 and are refused below.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*a.firstRoundTrip).count();
    if (ms <= 0) return fail("a2s rtt zero");
    return static_cast<std::int64_t>(ms);
}

Result<std::int64_t> measureICMP(const std::string& host) {
    return measureICMPAttempts(host, 4);
}

Result<std::int64_t> measureICMPFast(const std::string& host) {
    return measureICMPAttempts(host, 1);
}

Result<std::int64_t> measureICMPAttempts(const std::string& host, int attempts) {
    auto ip = cachedHostIP(host);
    if (!ip) return fail(ip.error());
    auto handle = platform::icmpCreateHandle();
    if (!handle) return fail(handle.error());

    auto payload = std::as_bytes(std::span(kEchoPayload.data(), kEchoPayload.size()));
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                        payload.size());
    std::vector<std::int64_t> samples;
    // A failed attempt only leaves its sample out. Each may wait the full kEchoTimeoutMs, so four
    // unanswered ones hold the caller for about 4 s.
    for (int i = 0; i < std::max(attempts, 1); ++i) {
        auto rtt = icmpSendOnce(**handle, *ip, bytes);
        if (rtt && *rtt > 0) samples.push_back(*rtt);
    }
    if (samples.empty()) return fail("icmp unreachable");
    // The median keeps one slow reply from skewing the value: 20, 22 and 90 give 22, where the
    // mean would be 44.
    return medianInt(std::move(samples));
}

Result<std::uint32_t> icmpSendOnce(platform::IcmpHandle& handle, const IPv4& dest,
                                   std::span<const std::uint8_t> payload) {
    auto reply =
        platform::icmpSendEcho(handle, dest, payload, std::chrono::milliseconds(kEchoTimeoutMs));
    if (!reply) return fail(reply.error());
    // The status is checked before the time, so an ICMP error is never taken for a measurement.
    if (reply->status != 0) return fail("icmp status " + std::to_string(reply->status));
    if (reply->roundTripMs == 0) return fail("icmp rtt zero");
    return reply->roundTripMs;
}

// Takes its own copy, since sorting reorders it. For 10, 21, 24 and 50, mid is 2, and 21 + 24 = 45
// halves to 22.
std::int64_t medianInt(std::vector<std::int64_t> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    std::size_t mid = values.size() / 2;
    if (values.size() % 2 == 1) return values[mid];
    // Through a wider type, so two large samples cannot overflow on the way.
    return static_cast<std::int64_t>((static_cast<__int128>(values[mid - 1]) + values[mid]) / 2);
}

Result<std::int64_t> MeasureAddress(const std::string& address) {
    auto [host, port] = splitAddress(address);
    return measureHostWithICMP(host, port, measureICMP);
}

}  // namespace kv::ping
