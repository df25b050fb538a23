#include "app/page_pusher.h"

#include <algorithm>

namespace kv {

PagePusher::PagePusher(Hooks hooks) : PagePusher(std::move(hooks), Pacing{}) {}

PagePusher::PagePusher(Hooks hooks, Pacing pacing) : hooks_(std::move(hooks)), pacing_(pacing) {}

void PagePusher::request() {
    std::unique_lock lk(mu_);
    pending_ = true;
    pump(lk, false);
}

void PagePusher::poll() {
    std::unique_lock lk(mu_);
    pump(lk, false);
}

void PagePusher::setGap(std::chrono::milliseconds gap) {
    std::lock_guard lk(mu_);
    pacing_.gap = gap;
}

bool PagePusher::visible() const {
    std::lock_guard lk(mu_);
    return visible_;
}

PagePusher::Counts PagePusher::counts() const {
    std::lock_guard lk(mu_);
    return counts_;
}

void PagePusher::setVisible(bool visible) {
    std::unique_lock lk(mu_);
    // A window that comes on screen always gets a push: the page shows its list again only then.
    if (visible && !visible_) pending_ = true;
    visible_ = visible;
    // Not sent from here: this runs on the window's thread, which must not build a state.
    if (visible && pending_) wake(lk, hooks_.now());
}

void PagePusher::wake(std::unique_lock<std::mutex>& lk, Clock::time_point when) {
    lk.unlock();
    if (hooks_.wakeAt) hooks_.wakeAt(when);
    lk.lock();
}

void PagePusher::pump(std::unique_lock<std::mutex>& lk, bool ignoreGap) {
    auto now = hooks_.now();
    if (inFlight_ && now - lastSent_ >= pacing_.deliveryTimeout) {
        inFlight_ = false;
        ++counts_.timedOut;
        settled_.notify_all();
    }
    if (!pending_ || !visible_) return;
    if (inFlight_) {
        // Its delivery brings the next push; its time-out does when the page never answers.
        wake(lk, lastSent_ + pacing_.deliveryTimeout);
        return;
    }
    if (!ignoreGap && everSent_ && now - lastSent_ < pacing_.gap) {
        wake(lk, lastSent_ + pacing_.gap);
        return;
    }
    const auto previous = lastSent_;
    const bool previousEver = everSent_;
    pending_ = false;
    inFlight_ = true;
    const std::uint64_t seq = ++seq_;
    lastSent_ = now;
    everSent_ = true;
    ++counts_.sent;
    lk.unlock();
    bool sent = false;
    try {
        sent = hooks_.send([this, seq] { delivered(seq); });
    } catch (...) {
        lk.lock();
        sent = false;
    }
    if (!lk.owns_lock()) lk.lock();
    if (!sent) {
        // No page to take it yet: the change stays waiting for the next request.
        if (seq_ == seq) {
            inFlight_ = false;
            lastSent_ = previous;
            everSent_ = previousEver;
        }
        pending_ = true;
        --counts_.sent;
        settled_.notify_all();
        return;
    }
    if (inFlight_ && seq_ == seq) wake(lk, now + pacing_.deliveryTimeout);
}

void PagePusher::delivered(std::uint64_t seq) {
    std::unique_lock lk(mu_);
    if (!inFlight_ || seq != seq_) return;
    inFlight_ = false;
    settled_.notify_all();
    // Runs on whatever thread the host confirms on: the next push goes through a poll.
    if (pending_ && visible_) wake(lk, std::max(hooks_.now(), lastSent_ + pacing_.gap));
}

bool PagePusher::pushNow(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::unique_lock lk(mu_);
    if (!visible_) pending_ = true;
    visible_ = true;
    // One push at a time, even now: the one on its way goes first.
    if (!settled_.wait_until(lk, deadline, [&] { return !inFlight_; })) return false;
    if (pending_) pump(lk, true);
    if (pending_) return false;  // nothing could be sent
    const std::uint64_t mine = seq_;
    return settled_.wait_until(lk, deadline, [&] { return !inFlight_ || seq_ != mine; });
}

}  // namespace kv
