// The ping engine: the round-trip time from this machine to game servers in whole milliseconds,
// by ICMP echo with a TCP-connect fallback to the server's port. It knows nothing of the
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

// Called from the worker threads, several at a time, so it must do its own locking.
using ResultCallback = std::function<void(const std::string& address, std::int64_t ms)>;

// Measures a batch with `workers` parallel workers (32 when workers <= 0), one ICMP attempt per
// host and the TCP fallback where that fails. Addresses that share a host are measured once
// and each reported with the host's value, in list order, duplicates included; an address whose
// host failed gets no call at all. Cancelling ctx (may be null: never cancelled) stops handing
// out hosts; measurements under way finish and are reported. Blocks until every worker has
// stopped.
void MeasureHosts(const ContextPtr& ctx, const std::vector<std::string>& addresses, int workers,
                  const ResultCallback& onResult);

// Measures one address with four ICMP attempts (the median of those that answered) and the TCP
// fallback. Takes up to 4 s for ICMP plus 1.2 s for TCP. Fails with "empty host" or "unreachable".
Result<std::int64_t> MeasureAddress(const std::string& address);

}  // namespace kv::ping
