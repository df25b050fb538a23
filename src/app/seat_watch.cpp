/*
 * Keeps one wait for a free slot on a full server and joins the server when a slot frees.
 * WaitForSlot stores the wait in st_.seatWait under mu_ and spawns watchSeat, which judges the
 * listed row once a period. Whoever removes the wait from the state, be it the watcher, a cancel,
 * a join elsewhere or a newer wait, is the one that passes it to endSeatWait, so racing endings
 * report it once. The ending itself runs after mu_ is released, since it may join a server and
 * notify the desktop.
 */
#include "app/seat_watch.h"

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "core/crashlog.h"
#include "directory/korvane_provider.h"
#include "platform/notify.h"
#include "util/strings.h"

namespace kv {

// A MaxPlayers of zero or less never counts as full, so judgeSeat answers Freed for such a server.
bool serverFull(const Server& s) {
    return s.MaxPlayers > 0 && humanPlayers(s.OnlinePlayers, s.Bots) >= s.MaxPlayers;
}

// The order of the tests matters: a slot found free at or past the limit still gives Freed, and
// only a server that is still full times out. With a limit of 30 minutes, a full server gives None
// at 29 minutes and TimedOut at 30. now must come from the same clock as w.since.
SeatEnd judgeSeat(const SeatWait& w, const Server* seen, Clock::time_point now,
                  Clock::duration limit) {
    if (!seen) return SeatEnd::LeftList;
    if (!seen->IsOnline()) return SeatEnd::Offline;
    if (!serverFull(*seen)) return SeatEnd::Freed;
    if (now - w.since >= limit) return SeatEnd::TimedOut;
    return SeatEnd::None;
}

std::string seatWaitingText(const std::string& name) {
    return "Waiting for a free slot on " + name;
}

std::string seatEndText(SeatEnd end, const std::string& name) {
    switch (end) {
        case SeatEnd::Freed:
            return "A slot freed on " + name + ": joining it now.";
        case SeatEnd::TimedOut:
            return "Stopped waiting for a free slot on " + name + " after 30 minutes.";
        case SeatEnd::Offline:
            return "Stopped waiting for a free slot on " + name + ": the server went offline.";
        case SeatEnd::LeftList:
            return "Stopped waiting for a free slot on " + name + ": the server left the list.";
        case SeatEnd::OtherJoin:
            return "Stopped waiting for a free slot on " + name + ": you joined another server.";
        case SeatEnd::Cancelled:
            return "Stopped waiting for a free slot on " + name + ".";
        case SeatEnd::None:
            break;
    }
    return {};
}

const char* seatEndReason(SeatEnd end) {
    switch (end) {
        case SeatEnd::Freed:
            return "joined";
        case SeatEnd::TimedOut:
            return "timeout";
        case SeatEnd::Offline:
            return "offline";
        case SeatEnd::LeftList:
            return "left";
        case SeatEnd::OtherJoin:
            return "other-join";
        case SeatEnd::Cancelled:
            return "cancelled";
        case SeatEnd::None:
            break;
    }
    return "";
}

// Used for both states, "waiting" and "ended"; reason is empty while the wait goes on.
std::string seatEventJSON(const char* state, const SeatWait& w, const std::string& text,
                          const char* reason) {
    nlohmann::json j = {{"state", state},
                        {"address", w.address},
                        {"name", w.name},
                        {"text", text},
                        {"reason", reason}};
    // Names come from strangers and need not be UTF-8; replace what is not.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- The App's side -------------------------------------------------------------------------

namespace {
// The pointer leads into the list itself, so it is good only while the caller holds mu_. The match
// is exact, so the address must be trimmed beforehand.
const Server* listedServer(const std::vector<Server>& list, const std::string& address) {
    for (const auto& s : list)
        if (s.Address == address) return &s;
    return nullptr;
}
}  // namespace

Result<std::string> App::WaitForSlot(const std::string& rawAddress) {
    const std::string address = trimSpace(rawAddress);
    std::optional<SeatWait> previous;
    SeatWait w;
    {
        std::unique_lock lk(mu_);
        const Server* seen = listedServer(st_.servers, address);
        if (!seen) return fail("the server is not in the list");
        // A fresh id for each wait lets a watcher tell its own wait from a later one, even for the
        // same address.
        w.id = ++seatSeq_;
        w.address = address;
        w.name = seen->Name.empty() ? address : seen->Name;
        w.since = clock_.steady();
        // A child of lifetime_, so the watcher stops with the App as well as with its own wait.
        // Copies of w share this context, and cancelling through one copy reaches them all.
        w.cancel = Context::withCancel(lifetime_);
        // Swapped under the same lock as the lookup, so two waits are never current together.
        previous = std::exchange(st_.seatWait, w);
    }
    // Ended before the new wait is announced, so the page gets the old "ended" event first and the
    // new "waiting" one after it.
    if (previous) endSeatWait(*previous, SeatEnd::OtherJoin);
    emitSeat(seatEventJSON("waiting", w, seatWaitingText(w.name), ""));
    spawn([this, w] { watchSeat(w); });
    return seatEventJSON("waiting", w, seatWaitingText(w.name), "");
}

void App::CancelSeatWait() {
    if (auto w = takeSeatWait(0)) endSeatWait(*w, SeatEnd::Cancelled);
}

// Removes the current wait and hands it to the caller, who must then end it. An id of 0 takes
// whichever wait is current; any other id takes only that wait and gives nothing once it was
// replaced or ended.
std::optional<SeatWait> App::takeSeatWait(std::uint64_t id) {
    std::unique_lock lk(mu_);
    if (!st_.seatWait || (id != 0 && st_.seatWait->id != id)) return std::nullopt;
    return std::exchange(st_.seatWait, std::nullopt);
}

void App::seatJoinElsewhere(const std::string& address) {
    {
        std::shared_lock lk(mu_);
        // Joining the very server being waited for leaves the wait alone.
        if (!st_.seatWait || st_.seatWait->address == trimSpace(address)) return;
    }
    if (auto w = takeSeatWait(0)) endSeatWait(*w, SeatEnd::OtherJoin);
}

void App::watchSeat(SeatWait w) {
    try {
        // Decided once, so the period and the choice to ask the directory hold for the whole wait.
        const bool hub = isStreaming();
        Clock::duration period;
        {
            std::shared_lock lk(mu_);
            period = hub ? seatCheckHub_ : seatCheckRest_;
        }
        // waitFor gives true once the wait is cancelled, which ends the loop. The first judgement
        // therefore comes one full period after the start.
        while (!w.cancel->waitFor(period)) {
            // A REST list is only as fresh as its last refresh: ask the directory.
            if (!hub) refreshWatchedServer(w);
            SeatEnd end;
            {
                std::shared_lock lk(mu_);
                // The wait may have been ended or replaced during the sleep or the refresh;
                // whoever did that has reported it.
                if (!st_.seatWait || st_.seatWait->id != w.id) return;
                end = judgeSeat(w, listedServer(st_.servers, w.address), clock_.steady(),
                                seatWaitLimit_);
            }
            if (end == SeatEnd::None) continue;
            // The lock was dropped after judging, so a cancel can get in between. Taking by id
            // then yields nothing, and the server is not joined after the player gave up.
            if (auto mine = takeSeatWait(w.id)) endSeatWait(*mine, end);
            return;
        }
    } catch (const std::exception& e) {
        logCrash(std::string("seat watch: ") + e.what());
    }
}

void App::refreshWatchedServer(const SeatWait& w) {
    KorvaneProvider rest(apiBase_);
    // Derived from the wait's own context, so cancelling the wait also cuts a request short.
    auto deadline = Context::withTimeout(w.cancel, detailDeadline_);
    auto remote = rest.FetchServer(deadline, w.address);
    deadline->cancel();
    // No answer says nothing about the server: the wait goes on.
    if (!remote) return;
    // Stays 0 when the row is gone or has no ID, and the IDs are then not compared: a listed 7
    // rejects an answer with 9, while a listed 0 accepts it.
    std::int64_t listedID = 0;
    {
        std::shared_lock lk(mu_);
        if (const Server* s = listedServer(st_.servers, w.address)) listedID = s->ID;
    }
    // An answer for another server than the one listed is not taken.
    if (listedID > 0 && remote->ID > 0 && remote->ID != listedID) return;
    mergeRemoteServer(w.address, 0, *remote);
    emitServersUpdated();
}

void App::endSeatWait(const SeatWait& w, SeatEnd end) {
    // Wakes a watcher still sleeping in waitFor, so it leaves without judging again.
    w.cancel->cancel();
    std::string text = seatEndText(end, w.name);
    const char* reason = seatEndReason(end);
    if (end == SeatEnd::Freed) {
        Status joined = connectToServer(w.address);
        if (!joined) {
            // The wait is over even when the join fails: it is not put back, and the event and the
            // notification carry this text instead.
            text = "A slot freed on " + w.name + ", but the join failed: " + joined.error().text();
            reason = "join-failed";
        }
    }
    emitSeat(seatEventJSON("ended", w, text, reason));
    // The player chose the other endings; these happen while they may look elsewhere.
    if (end == SeatEnd::Cancelled || end == SeatEnd::OtherJoin) return;
    NotifyFn notify = notify_ ? notify_ : NotifyFn(platform::notifyDesktop);
    Status shown =
        notify(end == SeatEnd::Freed ? "A slot freed" : "Stopped waiting for a slot", text);
    // No notification service: the status line says it all the same.
    (void)shown;
}

void App::emitSeat(const std::string& payload) {
    // Without a context the event is dropped; WaitForSlot still returns the same JSON to its
    // caller.
    if (auto* ctx = ctx_.load()) ctx->emit("seat-wait", payload);
}

}  // namespace kv
