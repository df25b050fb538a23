#include "util/context.h"

#include <algorithm>
#include <map>
#include <thread>

namespace kv {
namespace {

// One thread for all deadlines: contexts with a deadline are rare and short-lived, so a sorted
// map is enough, and callbacks on expiry get a thread that is never one of the caller's.
class DeadlineTimer {
  public:
    static DeadlineTimer& instance() {
        static DeadlineTimer t;
        return t;
    }

    void add(Clock::time_point when, std::weak_ptr<Context> ctx) {
        std::lock_guard lk(mu_);
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        pending_.emplace(when, std::move(ctx));
        cv_.notify_one();
    }

    ~DeadlineTimer() {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
            cv_.notify_one();
        }
        if (thread_.joinable()) thread_.join();
    }

  private:
    void run() {
        std::unique_lock lk(mu_);
        while (!stop_) {
            if (pending_.empty()) {
                cv_.wait(lk);
                continue;
            }
            auto it = pending_.begin();
            if (Clock::now() < it->first) {
                cv_.wait_until(lk, it->first);
                continue;
            }
            std::weak_ptr<Context> w = std::move(it->second);
            pending_.erase(it);
            lk.unlock();
            if (auto c = w.lock()) c->cancelForDeadline();
            lk.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::multimap<Clock::time_point, std::weak_ptr<Context>> pending_;
    bool stop_ = false;
    std::thread thread_;
};

// now + d, held at the clock's end instead of wrapping into the past: "forever" is often written
// as the largest duration.
Clock::time_point after(Clock::duration d) {
    auto now = Clock::now();
    if (d > Clock::time_point::max() - now) return Clock::time_point::max();
    return now + d;
}

}  // namespace

ContextPtr Context::background() {
    return ContextPtr(new Context());
}

ContextPtr Context::withCancel(const ContextPtr& parent) {
    ContextPtr c(new Context());
    if (parent) {
        c->deadline_ = parent->deadline_;
        c->attachTo(parent);
    }
    return c;
}

ContextPtr Context::withTimeout(const ContextPtr& parent, Clock::duration d) {
    return withDeadline(parent, after(d));
}

ContextPtr Context::withDeadline(const ContextPtr& parent, Clock::time_point deadline) {
    ContextPtr c(new Context());
    c->deadline_ = deadline;
    if (parent && parent->deadline_ && *parent->deadline_ < deadline)
        c->deadline_ = parent->deadline_;
    if (parent) c->attachTo(parent);
    DeadlineTimer::instance().add(*c->deadline_, c);
    return c;
}

void Context::attachTo(const ContextPtr& parent) {
    parent_ = parent;
    std::weak_ptr<Context> self = weak_from_this();
    std::weak_ptr<Context> wp = parent;
    parentCallback_ = parent->onCancel([self, wp] {
        auto c = self.lock();
        auto p = wp.lock();
        if (c) c->finish(p && p->deadlineReached() ? kDeadlineText : kCanceledText);
    });
}

Context::~Context() {
    if (parent_) parent_->removeCallback(parentCallback_);
}

void Context::cancel() {
    finish(kCanceledText);
}

void Context::cancelForDeadline() {
    finish(kDeadlineText);
}

bool Context::deadlineReached() const {
    std::lock_guard lk(mu_);
    return reason_ == kDeadlineText;
}

void Context::finish(const char* reason) {
    {
        std::lock_guard lk(mu_);
        if (reason_) return;
        reason_ = reason;
        firing_ = std::this_thread::get_id();
        cv_.notify_all();
    }
    // One at a time, so that a callback removed meanwhile (by an earlier callback tearing down
    // what it belongs to, or from another thread) is not run after its removal returned.
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lk(mu_);
            if (nextToRun_ == callbacks_.size()) break;
            fn = std::move(callbacks_[nextToRun_++].second);
        }
        fn();
    }
    std::lock_guard lk(mu_);
    callbacks_.clear();
    firing_ = std::thread::id();
    cv_.notify_all();
}

bool Context::done() const {
    std::lock_guard lk(mu_);
    return reason_ || (deadline_ && Clock::now() >= *deadline_);
}

std::string Context::err() const {
    std::lock_guard lk(mu_);
    if (reason_) return reason_;
    if (deadline_ && Clock::now() >= *deadline_) return kDeadlineText;
    return {};
}

bool Context::waitFor(Clock::duration d) const {
    std::unique_lock lk(mu_);
    auto until = after(d);
    if (deadline_ && *deadline_ < until) {
        cv_.wait_until(lk, *deadline_, [&] { return reason_ != nullptr; });
        return true;
    }
    return cv_.wait_until(lk, until, [&] { return reason_ != nullptr; });
}

void Context::wait() const {
    std::unique_lock lk(mu_);
    if (deadline_) {
        cv_.wait_until(lk, *deadline_, [&] { return reason_ != nullptr; });
        return;
    }
    cv_.wait(lk, [&] { return reason_ != nullptr; });
}

std::uint64_t Context::onCancel(std::function<void()> fn) {
    {
        std::lock_guard lk(mu_);
        if (!reason_) {
            auto id = nextId_++;
            callbacks_.emplace_back(id, std::move(fn));
            return id;
        }
    }
    fn();
    return 0;
}

void Context::removeCallback(std::uint64_t id) {
    std::unique_lock lk(mu_);
    auto it = std::find_if(callbacks_.begin(), callbacks_.end(),
                           [&](const auto& p) { return p.first == id; });
    if (it != callbacks_.end() &&
        (!reason_ || std::size_t(it - callbacks_.begin()) >= nextToRun_)) {
        callbacks_.erase(it);  // not yet run, and now never will
        return;
    }
    // The callback may be running on the cancelling thread right now: wait for it to finish, so
    // whatever it touches stays alive until it is done (unless we are that thread).
    if (firing_ != std::thread::id() && firing_ != std::this_thread::get_id())
        cv_.wait(lk, [&] { return firing_ == std::thread::id(); });
}

}  // namespace kv
