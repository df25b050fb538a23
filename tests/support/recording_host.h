// A window host stand-in for back-end tests: records every event and window call.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host.h"

namespace kvtest {

// Keeps an in-memory log of what the back end does to its window: pushes go into events_ with a
// time stamp, window calls into calls_ as short strings. One mutex guards both logs and the queue
// of held confirmations, and one condition variable wakes the two wait methods after an entry is
// added. Tests read the logs as copies, so a result stays valid while other threads go on
// recording. To test a slow page, call holdDeliveries(true) before the pushes and deliver() when
// they should be confirmed.
class RecordingHost : public kv::platform::HostContext {
  public:
    struct Event {
        std::string name;
        std::string payload;
        // Stamped while emit or emitDelivered holds the lock, so the times in events_ never run
        // backwards.
        std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
    };

    void emit(std::string_view event, std::string payloadJson) override {
        std::lock_guard lk(mu_);
        events_.push_back({std::string(event), std::move(payloadJson)});
        cv_.notify_all();
    }
    // Recorded as emit; the page confirms at once unless holdDeliveries(true), after which the
    // confirmations wait for deliver().
    void emitDelivered(std::string_view event, std::string payloadJson,
                       std::function<void()> delivered) override {
        {
            std::lock_guard lk(mu_);
            events_.push_back({std::string(event), std::move(payloadJson)});
            if (hold_) {
                undelivered_.push_back(std::move(delivered));
                // A moved-from std::function has no specified content, so it is emptied
                // explicitly; otherwise the test below could confirm a held push at once.
                delivered = nullptr;
                maxUndelivered_ = std::max(maxUndelivered_, undelivered_.size());
            }
        }
        cv_.notify_all();
        // Runs after the lock is released, because the callback may push again through this host
        // and mu_ is not recursive.
        if (delivered) delivered();
    }
    bool isVisible() override { return visible_.load(); }
    void setVisible(bool v) { visible_ = v; }
    // Turning the hold off affects later pushes only; those already queued still wait for
    // deliver().
    void holdDeliveries(bool hold) {
        std::lock_guard lk(mu_);
        hold_ = hold;
    }
    // Confirms every push held so far; their number.
    std::size_t deliver() {
        std::vector<std::function<void()>> due;
        {
            std::lock_guard lk(mu_);
            // Taking the whole queue under the lock lets the callbacks run without it. A push made
            // by one of them while the hold is on lands in the emptied queue and waits for the
            // next deliver().
            due.swap(undelivered_);
        }
        for (auto& d : due)
            if (d) d();
        return due.size();
    }
    std::size_t undelivered() const {
        std::lock_guard lk(mu_);
        return undelivered_.size();
    }
    // The most pushes that were ever waiting for the page at once.
    std::size_t maxUndelivered() const {
        std::lock_guard lk(mu_);
        return maxUndelivered_;
    }
    // Only records the call: isVisible() follows setVisible(), not show() or hide().
    void show() override { call("show"); }
    void hide() override { call("hide"); }
    void minimise() override { call("minimise"); }
    void unminimise() override { call("unminimise"); }
    void maximise() override {
        call("maximise");
        maximised_ = true;
    }
    void unmaximise() override {
        call("unmaximise");
        maximised_ = false;
    }
    bool isMaximised() override { return maximised_; }
    void quit() override { call("quit"); }
    void runScript(std::string js) override { call("script:" + js); }
    kv::Status setClipboardText(std::string text) override {
        call("clipboard:" + text);
        return {};
    }
    void startDrag() override { call("drag"); }
    void logWarning(std::string_view text) override { call("warn:" + std::string(text)); }
    std::uint64_t nativeWindow() override { return nativeWindow_; }
    void setNativeWindow(std::uint64_t w) { nativeWindow_ = w; }

    std::vector<Event> events() const {
        std::lock_guard lk(mu_);
        return events_;
    }
    std::vector<Event> events(const std::string& name) const {
        std::vector<Event> out;
        // Filters the copy made by the other overload, which takes the lock itself; locking here
        // as well would deadlock.
        for (auto& e : events())
            if (e.name == name) out.push_back(e);
        return out;
    }
    std::vector<std::string> calls() const {
        std::lock_guard lk(mu_);
        return calls_;
    }
    // Empties the two logs only. Held confirmations, their maximum and the maximised and visible
    // states carry over.
    void clear() {
        std::lock_guard lk(mu_);
        events_.clear();
        calls_.clear();
    }
    // Waits until pred(events) holds or the time-out passes; returns whether it held.
    template <class Pred>
    bool waitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lk(mu_);
        // The predicate runs with mu_ held, so it must look only at the vector it is given and not
        // call this host. It is checked before the first wait, so events already recorded count.
        return cv_.wait_for(lk, timeout, [&] { return pred(events_); });
    }

    // Waits until the host has been called with `what` (window calls may come from the
    // show-window loop's thread).
    bool waitForCall(const std::string& what,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, timeout, [&] {
            // Compares the whole recorded string, argument included: runScript("x") is found as
            // "script:x". A call made before the wait began also matches, unless clear() has
            // dropped it.
            return std::find(calls_.begin(), calls_.end(), what) != calls_.end();
        });
    }

  private:
    void call(std::string what) {
        {
            std::lock_guard lk(mu_);
            calls_.push_back(std::move(what));
        }
        cv_.notify_all();
    }
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Event> events_;
    std::vector<std::string> calls_;
    bool maximised_ = false;
    std::atomic<std::uint64_t> nativeWindow_{0};
    std::atomic<bool> visible_{true};
    bool hold_ = false;
    std::vector<std::function<void()>> undelivered_;
    std::size_t maxUndelivered_ = 0;
};

}  // namespace kvtest
