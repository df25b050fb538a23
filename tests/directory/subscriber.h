// Runs a hub client's Subscribe on a thread of its own and collects what it delivers.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "directory/hub_provider.h"

namespace kv {

// Runs Subscribe on a thread and collects the updates.
class Subscriber {
  public:
    explicit Subscriber(std::shared_ptr<HubProvider> hub) : hub_(std::move(hub)) {
        // The thread starts in the constructor body, once every member is initialised. Started
        // from the initialiser list, it could lock mu_ or append to updates_ before those
        // later-declared members exist.
        thread_ = std::thread([this] {
            hub_->Subscribe(ctx_, [this](HubUpdate u) {
                std::lock_guard lk(mu_);
                updates_.push_back(std::move(u));
                cv_.notify_all();
            });
            std::lock_guard lk(mu_);
            ended_ = true;
            cv_.notify_all();
        });
    }
    ~Subscriber() { stop(); }

    void stop() {
        // Cancel comes first because the join lasts until Subscribe returns. The joinable check
        // lets the destructor call this again after an explicit stop.
        ctx_->cancel();
        if (thread_.joinable()) thread_.join();
    }
    bool ended() {
        std::lock_guard lk(mu_);
        return ended_;
    }

    // Waits until some update satisfies pred; returns it.
    template <class Pred>
    std::optional<HubUpdate> waitFor(Pred pred, std::chrono::seconds t = std::chrono::seconds(20)) {
        std::unique_lock lk(mu_);
        std::optional<HubUpdate> found;
        // pred runs with mu_ held, so it must not call all() or ended(). Each wake-up rescans from
        // seen_, and a timeout returns nullopt with seen_ unchanged.
        cv_.wait_for(lk, t, [&] {
            for (std::size_t i = seen_; i < updates_.size(); ++i) {
                if (pred(updates_[i])) {
                    found = updates_[i];
                    // A match uses up everything before it too: if updates_[2] matches, seen_
                    // becomes 3 and later calls never look at 0 and 1.
                    seen_ = i + 1;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::vector<HubUpdate> all() {
        std::lock_guard lk(mu_);
        return updates_;
    }

  private:
    std::shared_ptr<HubProvider> hub_;
    ContextPtr ctx_ = Context::withCancel(Context::background());
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<HubUpdate> updates_;
    std::size_t seen_ = 0;
    bool ended_ = false;
};

inline bool complete(const HubUpdate& u) {
    return !u.StatsOnly && !u.FiltersOnly && u.Connected && !u.Warming && u.Total > 0;
}

}  // namespace kv
