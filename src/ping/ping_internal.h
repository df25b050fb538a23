// The building blocks of the ping engine, for the engine itself and its tests.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/icmp.h"
#include "util/error.h"

namespace kv::ping {

// Echo request payload, sent without a terminating zero.
inline constexpr std::string_view kEchoPayload = "KORVANE";
inline constexpr int kEchoTimeoutMs = 1000;
inline constexpr int kA2sTimeoutMs = 1000;
inline constexpr int kTcpTimeoutMs = 1200;

// A batch never sends more than this many packets (echo requests and connect attempts together)
// in any one millisecond. fping, the common tool for sweeping many hosts, waits 10 ms between
// packets by default and 1 ms at its fastest, with 84-byte requests and up to four tries per
// host. Ours are 35 bytes and go once per host (a connect's SYN is 60 bytes, for the few hosts
// that need one), so a full run sends about a quarter of the bytes of fping's default sweep.
// Six per millisecond is 210 bytes per millisecond, about 1.7 Mbit/s, for a third of a second
// per 2,000 servers: no more than a web page's load, and it lets every latency of such a list
// arrive well within three seconds. The kernel's own repeat of an unanswered SYN, one second after
// it, is not counted here.
inline constexpr int kMaxPacketsPerMs = 6;
// Hosts in flight at once when the caller gives no limit: at six packets per millisecond and at
// most 3.35 s per host, a batch never has more than about 20,000 under way and rarely more than
// a sixth of that; this is far more than the hosts whose echo and connect can be outstanding
// together in the usual mix, and costs only memory (an echo needs no descriptor of its own).
inline constexpr int kDefaultHostsInFlight = 4096;
// Connects open at once: one descriptor each.
inline constexpr int kMaxTcpInFlight = 512;
// Threads that look up host names before a batch starts (server lists hold literals as a rule).
inline constexpr std::size_t kResolverThreads = 4;

// How many connects a batch keeps open at once, given how many more descriptors the process may
// open: half of them, so the rest of the program keeps the other half; at least 1, at most
// kMaxTcpInFlight.
int tcpConnectCap(int headroom);

using IPv4 = std::array<std::uint8_t, 4>;
using IcmpMeasure = std::function<Result<std::int64_t>(const std::string& host)>;

struct HostPort {
    std::string host;
    std::string port;
};
// Splits "host:port" at the last colon, or "[host]:port" with the brackets dropped. Anything
// else (no colon, an unbracketed IPv6 host, stray brackets) does not split: the whole text is
// the host and the port is empty.
HostPort splitAddress(std::string_view address);

// ICMP through `icmp`, then the game's query (A2S_INFO) and a TCP connection to host:port when
// the port is not empty. Fails with "empty host" or "unreachable"; the causes are dropped.
Result<std::int64_t> measureHostWithICMP(const std::string& host, const std::string& port,
                                         const IcmpMeasure& icmp);
// Four attempts, the median of those that answered.
Result<std::int64_t> measureICMP(const std::string& host);
// One attempt.
Result<std::int64_t> measureICMPFast(const std::string& host);
// Back-to-back attempts (at least one) through one handle; "icmp unreachable" when none answered.
Result<std::int64_t> measureICMPAttempts(const std::string& host, int attempts);
// One echo request with a 1000 ms time-out: "icmp status N" for an answer that is not an echo
// reply, "icmp rtt zero" for one that took less than a millisecond.
Result<std::uint32_t> icmpSendOnce(platform::IcmpHandle& handle, const IPv4& dest,
                                   std::span<const std::uint8_t> payload);

// 0 for an empty list; the middle value, or the mean of the two middle values with the
// fraction dropped.
std::int64_t medianInt(std::vector<std::int64_t> values);

// The round trip of the game's info query to "host:port" ("[v6]:port"), names resolved on the
// way, within 1000 ms; "a2s rtt zero" under a millisecond.
Result<std::int64_t> measureA2S(const std::string& address);

// Times a TCP connection to "host:port" ("[v6]:port"), names resolved on the way, within
// 1200 ms; nothing is sent. "tcp rtt too low" under 2 ms.
Result<std::int64_t> measureTCP(const std::string& address);

// The host's IPv4 address from the process-wide cache, resolving it on a miss. A host that
// failed to resolve, or has no IPv4 address, is remembered as such for the life of the process
// ("no ipv4 address" from then on).
Result<IPv4> cachedHostIP(const std::string& host);

}  // namespace kv::ping
