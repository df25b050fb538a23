// Waiting for a seat: after the player chose to wait for a full server, the App watches it (the
// hub's deltas keep the list current; a REST list asks the directory for its detail every 5 s)
// and joins the moment a slot frees. One wait at a time. The rules are pure functions here; the
// App's side is in seat_watch.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "model/server.h"
#include "util/context.h"

namespace kv {

inline constexpr auto kSeatWaitLimit = std::chrono::minutes(30);
inline constexpr auto kSeatCheckHub = std::chrono::milliseconds(250);
inline constexpr auto kSeatCheckRest = std::chrono::seconds(5);

// How a wait goes on or ends.
enum class SeatEnd {
    None,       // still full: keep waiting
    Freed,      // a slot is free: join
    TimedOut,   // kSeatWaitLimit passed
    Offline,    // the server went offline
    LeftList,   // the server is no longer in the list
    OtherJoin,  // the player joined another server (or chose another to wait for)
    Cancelled,  // the player cancelled
};

struct SeatWait {
    std::uint64_t id = 0;
    std::string address;
    std::string name;
    Clock::time_point since;
    ContextPtr cancel;  // ends the watcher
};

// Full: humans at or above the player limit (bots give their place up to a joining player).
bool serverFull(const Server& s);

// What one look at the watched server says; `seen` is null when the list lacks it.
SeatEnd judgeSeat(const SeatWait& w, const Server* seen, Clock::time_point now,
                  Clock::duration limit = kSeatWaitLimit);

// The texts the status line and the detail dialog show (the name as the list had it).
std::string seatWaitingText(const std::string& name);  // without the " · Cancel" button
std::string seatEndText(SeatEnd end, const std::string& name);

// The event "seat-wait" the page gets: {"state":"waiting"|"ended","address","name","text",
// "reason"} with reason one of "", "joined", "join-failed", "timeout", "offline", "left",
// "other-join", "cancelled".
std::string seatEventJSON(const char* state, const SeatWait& w, const std::string& text,
                          const char* reason);
const char* seatEndReason(SeatEnd end);

}  // namespace kv
