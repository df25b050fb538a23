// The application's state as plain data, and the pure operations on it. `App` holds one
// AppState under its reader/writer lock; everything here takes what it reads as arguments, so it
// runs under whatever lock the caller holds and is tested without an App.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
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

// Which servers' rows may differ from the rows the last push showed. Every write to the list or
// to the latency bookkeeping names the addresses it touched (the old and the new one when a
// server moved), so a push looks at those servers alone instead of at every server; a write that
// may have changed anything (a whole new list) asks for a look at all of them. A write that
// names nothing leaves its row stale until that server is written again: every writer of
// `AppState::servers` and `AppState::ping` goes through the functions below or names what it
// touched itself.
class RowMarks {
  public:
    // Past this many addresses a look at every server costs no more than the marks do.
    static constexpr std::size_t kMax = 8192;

    RowMarks();
    // A copy is another state: whoever reads it starts with a look at every server.
    RowMarks(const RowMarks&);
    RowMarks& operator=(const RowMarks&);

    void touch(const std::string& address);
    void touchAll();

    struct Taken {
        bool all = true;
        std::vector<std::string> addresses;  // in the order touched, repeats included
        std::uint64_t owner = 0;             // which state's marks these are
    };
    // The marks since the last take, and none left. The one push composer of a state takes them
    // while it reads the state under its read lock (writers are shut out; the mutex keeps two
    // readers apart), hence const.
    Taken take() const;

  private:
    mutable std::mutex mu_;
    mutable bool all_ = true;
    mutable std::vector<std::string> addresses_;
    std::uint64_t owner_;
};

struct AppState {
    std::vector<Server> servers;
    // What was written to `servers` and `ping` since the last push looked (see RowMarks).
    RowMarks rowMarks;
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
// A valid latency measured earlier for an incoming server's address is carried over. Every
// address written, added or dropped is marked.
void mergeServers(std::vector<Server>& servers, std::vector<Server> incoming, const PingState& ping,
                  RowMarks& marks);

// The whole list replaced by `incoming` (servers not in it leave), latencies carried over as
// mergeServers does; every row is marked.
void replaceServers(std::vector<Server>& servers, std::vector<Server> incoming,
                    const PingState& ping, RowMarks& marks);

// What a hub update does to the shown list: a whole list takes its place (and the latency
// bookkeeping of addresses that left is pruned); a tick's change is merged in place, its
// removed ids leave, and the bookkeeping is pruned as after a whole list; a partial list (a
// transfer under way) is merged. Status and filter updates leave the list alone. Takes the
// update's server lists; the rest of it stays for the caller.
void applyHubList(std::vector<Server>& servers, PingState& ping, RowMarks& marks, HubUpdate&& u,
                  Clock::time_point now);

}  // namespace kv
