// When the page gets the list: one push at a time, at least a gap apart, and none while the
// window is hidden. Changes only ask for a push; whatever they ask while one is on its way or
// within the gap makes one trailing push of the newest state, so the page is never more than
// one push behind and pushes never pile up in the web process, however fast the list changes.
// A show pushes at once, before the window maps, so its first frame is current.
//
// The pusher decides only when; what goes out is its send hook's business, and time and timers
// come through hooks too, so the pacing is tested without a window or an App.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "util/context.h"

namespace kv {

class PagePusher {
  public:
    struct Hooks {
        std::function<Clock::time_point()> now = [] { return Clock::now(); };
        // Builds and sends the current state; calls delivered (on any thread, at most once,
        // possibly before send returns) when the page has run it. false: nothing was sent (no
        // page yet), and delivered is never called.
        std::function<bool(std::function<void()> delivered)> send;
        // poll() is due at `when`: call it then or soon after. Called with no lock of the
        // pusher held.
        std::function<void(Clock::time_point when)> wakeAt;
    };
    struct Pacing {
        std::chrono::milliseconds gap{250};
        // A push the page never confirms (a hung or reloading page) stops holding the next one
        // back after this long.
        std::chrono::milliseconds deliveryTimeout{10'000};
    };

    explicit PagePusher(Hooks hooks);
    PagePusher(Hooks hooks, Pacing pacing);

    // The state changed: pushed now when the pacing allows, else by a later poll().
    void request();
    // Hidden (tray) or minimised: nothing is sent until shown again, and changes only wait.
    // Shown again: a push follows, changed or not.
    void setVisible(bool visible);
    bool visible() const;
    // Before a show: marks the window visible, then pushes the newest state at once (the gap
    // does not apply; a window that was off screen gets one even with nothing changed) and
    // waits until the page has it, at most `wait` in all. true when the page
    // holds the newest state.
    bool pushNow(std::chrono::milliseconds wait);
    // Carries out what is due: a trailing push, a delivery that timed out.
    void poll();
    void setGap(std::chrono::milliseconds gap);

    struct Counts {
        std::uint64_t sent = 0;
        std::uint64_t timedOut = 0;
    };
    Counts counts() const;

  private:
    // Sends when a change waits, the window is visible, nothing is on its way and (unless
    // ignoreGap) the gap has passed; else asks for the next poll. Takes and gives back lk.
    void pump(std::unique_lock<std::mutex>& lk, bool ignoreGap);
    void delivered(std::uint64_t seq);
    void wake(std::unique_lock<std::mutex>& lk, Clock::time_point when);

    Hooks hooks_;
    mutable std::mutex mu_;
    std::condition_variable settled_;
    Pacing pacing_;                 // guarded by mu_
    bool pending_ = false;          // guarded by mu_
    bool visible_ = true;           // guarded by mu_
    bool inFlight_ = false;         // guarded by mu_
    std::uint64_t seq_ = 0;         // guarded by mu_; the last push sent
    Clock::time_point lastSent_{};  // guarded by mu_
    bool everSent_ = false;         // guarded by mu_
    Counts counts_;                 // guarded by mu_
};

}  // namespace kv
