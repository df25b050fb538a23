// Measuring a batch: one feeder hands hosts one at a time to a fixed pool of workers. The hand-off
// has no buffer, so a cancelled batch leaves no queue of hosts that would still be measured.
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/crashlog.h"
#include "ping/ping.h"
#include "ping/ping_internal.h"

namespace kv::ping {
namespace {

struct HostJob {
    std::string host;
    std::string port;  // of the first address seen for the host
    std::vector<std::string> addresses;
};

// An unbuffered channel: offer() returns only once a worker has taken the item, or when the
// batch is cancelled first.
class HandOff {
  public:
    bool offer(const HostJob* job) {
        std::unique_lock lk(mu_);
        if (cancelled_) return false;
        slot_ = job;
        workers_.notify_one();
        feeder_.wait(lk, [&] { return slot_ == nullptr || cancelled_; });
        if (slot_ != nullptr) {  // cancelled before anyone took it
            slot_ = nullptr;
            return false;
        }
        return true;
    }

    // Null once the channel is closed.
    const HostJob* take() {
        std::unique_lock lk(mu_);
        workers_.wait(lk, [&] { return slot_ != nullptr || closed_; });
        if (slot_ == nullptr) return nullptr;
        const HostJob* job = slot_;
        slot_ = nullptr;
        feeder_.notify_one();
        return job;
    }

    void close() {
        std::lock_guard lk(mu_);
        closed_ = true;
        workers_.notify_all();
    }

    void cancel() {
        std::lock_guard lk(mu_);
        cancelled_ = true;
        feeder_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable workers_;
    std::condition_variable feeder_;
    const HostJob* slot_ = nullptr;
    bool closed_ = false;
    bool cancelled_ = false;
};

std::vector<HostJob> groupByHost(const std::vector<std::string>& addresses) {
    std::vector<HostJob> jobs;
    std::unordered_map<std::string, std::size_t> index;
    for (const auto& address : addresses) {
        if (address.empty()) continue;
        auto [host, port] = splitAddress(address);
        if (host.empty()) continue;
        auto [it, added] = index.try_emplace(host, jobs.size());
        if (added) jobs.push_back({host, port, {}});
        jobs[it->second].addresses.push_back(address);
    }
    return jobs;
}

}  // namespace

void MeasureHosts(const ContextPtr& ctx, const std::vector<std::string>& addresses, int workers,
                  const ResultCallback& onResult) {
    const std::vector<HostJob> jobs = groupByHost(addresses);
    if (jobs.empty()) return;
    if (workers <= 0) workers = 32;
    auto cancelled = [&ctx] { return ctx && ctx->done(); };

    HandOff handOff;
    CancelCallback wake(ctx, [&handOff] { handOff.cancel(); });

    auto work = [&] {
        try {
            while (const HostJob* job = handOff.take()) {
                if (cancelled()) return;
                auto ms = measureHostWithICMP(job->host, job->port, measureICMPFast);
                if (!ms || *ms <= 0 || !onResult) continue;
                for (const auto& address : job->addresses)
                    onResult(address, *ms);
            }
        } catch (const std::exception& e) {
            logCrash(std::string("ping worker panic: ") + e.what());
        } catch (...) {
            logCrash("ping worker panic: unknown failure");
        }
    };

    std::vector<std::thread> pool;
    pool.reserve(static_cast<std::size_t>(workers));
    for (int i = 0; i < workers; ++i) {
        try {
            pool.emplace_back(work);
        } catch (const std::system_error& e) {
            // Out of threads: the batch goes on with the workers it has.
            logCrash(std::string("ping worker start: ") + e.what());
            break;
        }
    }
    if (pool.empty()) return;

    auto feed = [&] {
        for (const auto& job : jobs) {
            if (cancelled() || !handOff.offer(&job)) break;
        }
        handOff.close();
    };
    std::thread feeder;
    try {
        feeder = std::thread(feed);
    } catch (const std::system_error& e) {
        logCrash(std::string("ping feeder start: ") + e.what());
        handOff.close();
        for (auto& t : pool)
            t.join();
        return;
    }

    for (auto& t : pool)
        t.join();
    // Workers that failed hard may have left the feeder waiting for a taker.
    handOff.cancel();
    feeder.join();
}

}  // namespace kv::ping
