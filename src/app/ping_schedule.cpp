// Which servers get their latency measured, and when: the rows on screen when first seen and
// again once their value is 30 s old, and every online server once the hub's list has arrived.
#include <unordered_map>
#include <unordered_set>

#include "app/app.h"
#include "app/ping_targets.h"
#include "core/crashlog.h"
#include "util/strings.h"

namespace kv {

namespace {
// Hosts in flight at once: a full run of a few thousand servers has all of them under way
// together (the engine paces what it sends by itself).
constexpr int kJobWorkers = 4096;

// Where each address stands in the server list, so a result is written without a scan of the
// whole list. Built at a job's first result and again only when the list was replaced or
// reordered meanwhile.
class ServerIndex {
  public:
    template <class F>
    void forEach(std::vector<Server>& list, const std::string& address, F&& fn) {
        if (list.data() != base_ || list.size() != size_ || !matches(list, address)) build(list);
        if (auto it = at_.find(address); it != at_.end())
            for (std::size_t i : it->second)
                fn(list[i]);
    }

  private:
    bool matches(const std::vector<Server>& list, const std::string& address) const {
        auto it = at_.find(address);
        if (it == at_.end()) return true;
        for (std::size_t i : it->second)
            if (list[i].Address != address) return false;
        return true;
    }
    void build(const std::vector<Server>& list) {
        at_.clear();
        for (std::size_t i = 0; i < list.size(); ++i)
            at_[list[i].Address].push_back(i);
        base_ = list.data();
        size_ = list.size();
    }

    const Server* base_ = nullptr;
    std::size_t size_ = 0;
    std::unordered_map<std::string, std::vector<std::size_t>> at_;
};
}  // namespace

void App::ReportVisibleServers(const std::vector<std::string>& addresses) {
    if (addresses.empty()) return;
    std::vector<std::string> targets;
    {
        std::unique_lock lk(mu_);
        st_.lastVisible = uniqueNonEmpty(addresses);
        auto now = clock_.steady();
        for (const auto& a : st_.lastVisible)
            st_.ping.askedAt[a] = now;
        if (st_.pingFullRunning) return;
        targets = filterPingTargets(st_.servers, st_.ping, st_.lastVisible, false, clock_.steady());
    }
    if (!targets.empty()) runPingJob(std::move(targets), false);
}

void App::refreshStaleVisiblePings() {
    // Off screen, no row is visible: the refresh sleeps until the window is back.
    if (!pusher_->visible()) return;
    std::vector<std::string> targets;
    {
        std::unique_lock lk(mu_);
        if (st_.lastVisible.empty() || st_.pingFullRunning) return;
        targets = filterPingTargets(st_.servers, st_.ping, st_.lastVisible, true, clock_.steady());
    }
    if (!targets.empty()) runPingJob(std::move(targets), false);
}

void App::bootstrapInitialPing() {
    if (lifetime_->waitFor(bootstrapDelay_)) return;
    startPingMeasurement();
}

void App::startPingMeasurement() {
    std::vector<std::string> targets;
    {
        std::shared_lock lk(mu_);
        targets = onlineAddresses(st_.servers);
    }
    if (!targets.empty()) runPingJob(std::move(targets), true);
}

void App::runPingJob(std::vector<std::string> targets, bool full) {
    if (targets.empty()) return;
    // Visible jobs are never cancelled by the schedule; their context only ends with the App.
    ContextPtr job = Context::withCancel(lifetime_);
    {
        std::unique_lock lk(mu_);
        if (!full && st_.pingFullRunning) return;
        if (full) {
            if (st_.pingCancel) (*st_.pingCancel)->cancel();
            st_.pingCancel = job;
            st_.pingFullRunning = true;
        }
    }
    spawn([this, job, full, targets = std::move(targets)] {
        struct ClearFull {
            App* app;
            bool full;
            ~ClearFull() {
                if (!full) return;
                std::unique_lock lk(app->mu_);
                app->st_.pingFullRunning = false;
            }
        } clear{this, full};

        std::mutex setMu;
        std::unordered_set<std::string> measured;
        ServerIndex index;  // guarded by mu_
        measureHosts_(job, targets, kJobWorkers, [&](const std::string& address, std::int64_t ms) {
            auto now = clock_.steady();
            {
                std::lock_guard sl(setMu);
                measured.insert(address);
            }
            {
                std::unique_lock lk(mu_);
                st_.ping.results[address] = ms;
                st_.ping.lastAt[address] = now;
                st_.ping.probeDone[address] = true;
                st_.rowMarks.touch(address);
                st_.latencyHistory.record(address, ms);
                index.forEach(st_.servers, address, [ms](Server& s) { s.Ping = ms; });
            }
            // The pusher paces these: a run of thousands of results makes a push every
            // quarter second or so, never a queue of them.
            emitServersUpdated();
        });
        {
            std::unique_lock lk(mu_);
            for (const auto& t : targets) {
                if (measured.count(t)) continue;
                st_.ping.probeDone[t] = true;
                st_.rowMarks.touch(t);
            }
        }
        if (!job->done()) emitServersUpdated();
    });
}

LatencySummary App::GetLatencyHistory(const std::string& address) {
    std::vector<std::int64_t> values;
    {
        std::shared_lock lk(mu_);
        values = st_.latencyHistory.values(address);
    }
    return summarizeLatencies(std::move(values));
}

void App::startPingRefreshLoop() {
    ContextPtr loop;
    {
        std::unique_lock lk(mu_);
        if (st_.pingLoopCancel || st_.quitting) return;
        loop = Context::withCancel(lifetime_);
        st_.pingLoopCancel = loop;
    }
    spawn([this, loop] {
        try {
            while (!loop->waitFor(pingRefreshPeriod_))
                refreshStaleVisiblePings();
        } catch (const std::exception& e) {
            logCrash(std::string("ping refresh loop panic: ") + e.what());
        } catch (...) {
            logCrash("ping refresh loop panic: unknown failure");
        }
    });
}

}  // namespace kv
