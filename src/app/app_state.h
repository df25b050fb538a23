// The application's state as plain data, and the pure operations on it. `App` holds one
// AppState under its reader/writer lock; everything here takes what it reads as arguments, so it
// runs under whatever lock the caller holds and is tested without an App.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/latency_history.h"
#include "app/seat_watch.h"
#include "app/settings.h"
#include "app/ui_types.h"
#include "directory/provider.h"
#include "model/server.h"
#include "util/context.h"

namespace kv {

// Latency bookkeeping, written by the latency scheduler and read by the rows.
struct PingState {
    std::unordered_map<std::string, std::int64_t> results;
    std::unordered_map<std::string, bool> probeDone;
    std::unordered_map<std::string, Clock::time_point> lastAt;
    // When the page last asked about an address (rows on screen, a server's detail): the page's
    // favourites and history may show servers the list no longer has, and their latency stays.
    std::unordered_map<std::string, Clock::time_point> askedAt;
};

// Entries of addresses the page asked about within this are kept when the list has lost them.
inline constexpr auto kPingAskedKeep = std::chrono::minutes(10);
// Bookkeeping of this many addresses beyond the list's is let be; past it, it is pruned.
inline constexpr std::size_t kPingPruneSlack = 1024;

// Drops the latency bookkeeping of addresses that are not in `servers` and were not asked about
// within kPingAskedKeep (and forgets older asks), once the bookkeeping holds more than
// kPingPruneSlack addresses beyond the list's; returns how many addresses went. Called when a
// whole list has replaced the shown one, so that a hub whose servers come and go does not grow
// it for good.
std::size_t prunePingState(PingState& ping, const std::vector<Server>& servers,
                           Clock::time_point now);

struct AppState {
    std::vector<Server> servers;
    FilterOptions filterOptions;
    std::optional<std::chrono::system_clock::time_point> lastRefresh;
    std::string lastError;
    std::string lastFilterError;
    std::optional<ContextPtr> pingCancel;
    std::optional<ContextPtr> pingLoopCancel;
    PingState ping;
    // Every valid measurement of this session, per address (the sparkline, "stable").
    LatencyHistory latencyHistory;
    // The one wait for a free slot, while it runs.
    std::optional<SeatWait> seatWait;
    std::vector<std::string> lastVisible;
    bool pingFullRunning = false;
    bool hubWarming = false;
    std::int64_t hubLoaded = 0;
    std::int64_t hubTotal = 0;
    bool hubConnected = false;
    std::optional<ContextPtr> streamCancel;
    bool uiReady = false;
    std::optional<Clock::time_point> lastUIEmit;
    bool quitting = false;
    double userLat = 0;
    double userLon = 0;
    bool userGeoReady = false;
    // The one lookup ended without a position, or none is configured: the page then says the
    // distance filter cannot apply instead of waiting for a position that never comes.
    bool userGeoFailed = false;
    AppSettings settings;
    // The page asks that no hotkey be grabbed (its settings dialog is open).
    bool overlayHotkeySuspended = false;
};

// Merges `incoming` into `servers` by id: a known id is replaced in place, a new one appended.
// A valid latency measured earlier for an incoming server's address is carried over.
void mergeServers(std::vector<Server>& servers, std::vector<Server> incoming,
                  const PingState& ping);

// The whole list replaced by `incoming` (servers not in it leave), latencies carried over as
// mergeServers does.
void replaceServers(std::vector<Server>& servers, std::vector<Server> incoming,
                    const PingState& ping);

// What a hub update does to the shown list: a whole list takes its place (and the latency
// bookkeeping of addresses that left is pruned); a tick's change is merged in place, its
// removed ids leave, and the bookkeeping is pruned as after a whole list; a partial list (a
// transfer under way) is merged. Status and filter updates leave the list alone. Takes the
// update's server lists; the rest of it stays for the caller.
void applyHubList(std::vector<Server>& servers, PingState& ping, HubUpdate&& u,
                  Clock::time_point now);

}  // namespace kv
