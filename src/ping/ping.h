// The ping engine: the round-trip time from this machine to game servers in whole milliseconds,
// by ICMP echo, falling back to the game's own info query (A2S_INFO, over UDP) on the server's
// port and then to a TCP connect to that port. It knows nothing of the
// application; it takes server addresses ("host:port", an IPv6 host in brackets) and gives
// back latencies. A value is valid only when greater than 0.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace kv::ping {

// Called from one reporting thread of the batch; a callback shared between batches running at
// the same time must do its own locking.
using ResultCallback = std::function<void(const std::string& address, std::int64_t ms)>;

// Measures a batch with every host in flight at once, up to `inFlight` hosts together (4096
// when inFlight <= 0): one echo request per host, paced so that no more than six packets leave
// in any millisecond; where the echo fails, the game's info query to the port of the host's
// first address (1000 ms), and where that fails too a TCP connect to it. Addresses that share a
// host are measured once and each reported with the host's value, in list order, duplicates
// included; an address whose host failed gets no call at all. Cancelling ctx (may be null: never
// cancelled) stops sending at once; requests already sent finish and their successes are reported,
// nothing else is. Blocks until the last callback has returned.
void MeasureHosts(const ContextPtr& ctx, const std::vector<std::string>& addresses, int inFlight,
                  const ResultCallback& onResult);

// Measures one address with four ICMP attempts (the median of those that answered), then the
// game's info query and the TCP connect. Takes up to 4 s for ICMP, 1 s for the query and 1.2 s for
// TCP. Fails with "empty host" or "unreachable".
Result<std::int64_t> MeasureAddress(const std::string& address);

}  // namespace kv::ping
