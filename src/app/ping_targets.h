// Which addresses a latency job measures, decided from the list and the latency bookkeeping
// alone.
#pragma once

#include <string>
#include <vector>

#include "app/app_state.h"

namespace kv {

// A measured value this old or older is measured again while its row is on screen.
inline constexpr auto kPingStaleAfter = std::chrono::seconds(30);

// The addresses trimmed, blanks dropped, each once, in first-seen order.
std::vector<std::string> uniqueNonEmpty(const std::vector<std::string>& addresses);

// The online servers' addresses among `addresses` (trimmed, each once) that were never measured,
// or, when stale ones count, were measured without success or kPingStaleAfter or more before
// `now`.
std::vector<std::string> filterPingTargets(const std::vector<Server>& servers,
                                           const PingState& ping,
                                           const std::vector<std::string>& addresses,
                                           bool includeStale, Clock::time_point now);

// Every online server's address, in list order.
std::vector<std::string> onlineAddresses(const std::vector<Server>& servers);

}  // namespace kv
