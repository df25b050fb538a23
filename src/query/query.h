// The query client: asks game servers themselves, over UDP, what they are running (info), who
// is on them (players) and how they are set up (rules). Many servers at once on one probe loop
// (platform/probe.h), requests paced, each server bounded by one deadline for all its queries.
// Replies count only from the exact address and port asked; everything in them is decoded by
// the strict decoders of a2s.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "query/exchange.h"
#include "util/context.h"
#include "util/error.h"

namespace kv::query {

struct Options {
    std::vector<Kind> kinds{Kind::info};
    // For all of one server's queries together, from its first request.
    std::chrono::milliseconds deadline{1500};
    // Servers under way at once.
    int inFlight = 1024;
};

// No more than this many requests leave in any one millisecond, as for the ping engine's echo
// requests: a request is 25 to 29 bytes, so this is well under a megabit per second.
inline constexpr int kMaxRequestsPerMs = 6;

// Called on the loop's thread, once per address, in the order the servers finished; keep it
// short. An address that is not "ip:port" ("[v6]:port") with an IP literal is answered at once
// with the error "not an ip:port address"; names are not looked up here.
using AnswerCallback = std::function<void(std::size_t index, Answer answer)>;

// Queries every address (duplicates each asked on their own turn) and blocks until every one has
// its answer. Cancelling ctx (may be null) ends the exchanges under way with "cancelled".
void QueryServers(const ContextPtr& ctx, const std::vector<std::string>& addresses,
                  const Options& options, const AnswerCallback& onAnswer);

// One address; a host name is looked up first (within the deadline's time, not counted in it).
Answer QueryServer(const ContextPtr& ctx, const std::string& address, const Options& options);

}  // namespace kv::query
