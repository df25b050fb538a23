// A cancellation context with an optional deadline, shared by every blocking operation:
// HTTP transfers poll it, waits sleep on it, and stop callbacks let a blocked socket be closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kv {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using Clock = std::chrono::steady_clock;

// Texts of the two ways a context ends.
inline constexpr const char* kCanceledText = "context canceled";
inline constexpr const char* kDeadlineText = "context deadline exceeded";

class Context : public std::enable_shared_from_this<Context> {
  public:
    // A root context that is never cancelled by itself.
    static ContextPtr background();
    // A child that ends when the parent ends or when cancel() is called on it.
    static ContextPtr withCancel(const ContextPtr& parent);
    // A child that also ends at the deadline. A child keeps its parent alive.
    static ContextPtr withTimeout(const ContextPtr& parent, Clock::duration d);
    static ContextPtr withDeadline(const ContextPtr& parent, Clock::time_point deadline);

    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    void cancel();
    // True once cancelled or past the deadline.
    bool done() const;
    // Why it ended; empty while it has not.
    std::string err() const;
    std::optional<Clock::time_point> deadline() const { return deadline_; }

    // Waits until the context ends or the duration passes; true when the context ended.
    bool waitFor(Clock::duration d) const;
    // Waits until the context ends.
    void wait() const;

    // Registers a callback run once when the context is cancelled (explicitly or by a parent).
    // Runs at once, on this thread, when the context has already ended. Returns an id for
    // removeCallback. Deadline expiry runs callbacks too, from a shared timer thread.
    std::uint64_t onCancel(std::function<void()> fn);
    // A callback not yet started never runs once this returns, even while the context is ending;
    // one running on another thread is waited for.
    void removeCallback(std::uint64_t id);

    // Used by the shared deadline timer.
    void cancelForDeadline();

  private:
    bool deadlineReached() const;
    Context() = default;
    void finish(const char* reason);
    void attachTo(const ContextPtr& parent);

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    const char* reason_ = nullptr;
    std::optional<Clock::time_point> deadline_;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks_;
    std::uint64_t nextId_ = 1;
    // Held, not watched: a parent that nobody else keeps must still pass its end on to this
    // child (a child made from a temporary parent would otherwise never hear of the root).
    ContextPtr parent_;
    std::uint64_t parentCallback_ = 0;
    std::thread::id firing_;
    // While firing: callbacks_[0, nextToRun_) have been taken to run; the rest may still be
    // removed, and then never run.
    std::size_t nextToRun_ = 0;
};

// Removes a stop callback when it leaves scope, so a callback never outlives what it touches.
class CancelCallback {
  public:
    CancelCallback(const ContextPtr& ctx, std::function<void()> fn)
        : ctx_(ctx), id_(ctx ? ctx->onCancel(std::move(fn)) : 0) {}
    ~CancelCallback() {
        if (ctx_) ctx_->removeCallback(id_);
    }
    CancelCallback(const CancelCallback&) = delete;
    CancelCallback& operator=(const CancelCallback&) = delete;

  private:
    ContextPtr ctx_;
    std::uint64_t id_;
};

}  // namespace kv
