// Which servers get their latency measured, and when: the rows on screen when first seen and
// again once their value is 30 s old, and every online server once the hub's list has arrived.
#include <unordered_map>
#include <unordered_set>

#include "app/app.h"
#include "config/config.h"
#include "core/crashlog.h"

namespace kv {

namespace {
// Hosts in flight at once: a full run of a few thousand servers has all of them under way
// together (the engine paces what it sends by itself).
constexpr int kJobWorkers = 4096;
constexpr auto kStaleAfter = std::chrono::seconds(30);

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

std::vector<std::string> App::uniqueNonEmpty(const std::vector<std::string>& addresses) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& a : addresses) {
        std::string t = config::trimSpace(a);
        if (t.empty() || !seen.insert(t).second) continue;
        out.push_back(std::move(t));
    }
    return out;
}

std::vector<std::string> App::filterPingTargets(const std::vector<std::string>& addresses,
                                                bool includeStale) {
    std::unordered_set<std::string_view> online;
    for (const auto& s : servers)
        if (!s.Address.empty() && s.Status == 1) online.insert(s.Address);
    auto now = clock_.steady();
    std::vector<std::string> out;
    std::unordered_set<std::string> taken;
    for (const auto& a : addresses) {
        std::string t = config::trimSpace(a);
        if (t.empty() || taken.count(t) || !online.count(t)) continue;
        taken.insert(t);
        auto probed = ping.probeDone.find(t);
        if (probed == ping.probeDone.end() || !probed->second) {
            out.push_back(std::move(t));
        } else if (includeStale) {
            auto at = ping.lastAt.find(t);
            if (at == ping.lastAt.end() || now - at->second >= kStaleAfter)
                out.push_back(std::move(t));
        }
    }
    return out;
}

void App::ReportVisibleServers(const std::vector<std::string>& addresses) {
    if (addresses.empty()) return;
    std::vector<std::string> targets;
    {
        std::unique_lock lk(mu);
        lastVisible = uniqueNonEmpty(addresses);
        if (pingFullRunning) return;
        targets = filterPingTargets(lastVisible, false);
    }
    if (!targets.empty()) runPingJob(std::move(targets), false);
}

void App::refreshStaleVisiblePings() {
    std::vector<std::string> targets;
    {
        std::unique_lock lk(mu);
        if (lastVisible.empty() || pingFullRunning) return;
        targets = filterPingTargets(lastVisible, true);
    }
    if (!targets.empty()) runPingJob(std::move(targets), false);
}

void App::bootstrapInitialPing() {
    if (lifetime_->waitFor(bootstrapDelay)) return;
    startPingMeasurement();
}

void App::startPingMeasurement() {
    std::vector<std::string> targets;
    {
        std::shared_lock lk(mu);
        for (const auto& s : servers)
            if (!s.Address.empty() && s.Status == 1) targets.push_back(s.Address);
    }
    if (!targets.empty()) runPingJob(std::move(targets), true);
}

void App::runPingJob(std::vector<std::string> targets, bool full) {
    if (targets.empty()) return;
    // Visible jobs are never cancelled by the schedule; their context only ends with the App.
    ContextPtr job = Context::withCancel(lifetime_);
    {
        std::unique_lock lk(mu);
        if (!full && pingFullRunning) return;
        if (full) {
            if (pingCancel) (*pingCancel)->cancel();
            pingCancel = job;
            pingFullRunning = true;
        }
    }
    spawn([this, job, full, targets = std::move(targets)] {
        struct ClearFull {
            App* app;
            bool full;
            ~ClearFull() {
                if (!full) return;
                std::unique_lock lk(app->mu);
                app->pingFullRunning = false;
            }
        } clear{this, full};

        std::mutex setMu;
        std::unordered_set<std::string> measured;
        std::atomic<int> results{0};
        ServerIndex index;  // guarded by mu
        measureHosts(job, targets, kJobWorkers, [&](const std::string& address, std::int64_t ms) {
            auto now = clock_.steady();
            {
                std::lock_guard sl(setMu);
                measured.insert(address);
            }
            {
                std::unique_lock lk(mu);
                ping.results[address] = ms;
                ping.lastAt[address] = now;
                ping.probeDone[address] = true;
                index.forEach(servers, address, [ms](Server& s) { s.Ping = ms; });
            }
            int n = ++results;
            if (n <= 4 || n % 16 == 0) emitServersUpdated();
        });
        {
            std::unique_lock lk(mu);
            for (const auto& t : targets)
                if (!measured.count(t)) ping.probeDone[t] = true;
        }
        if (!job->done()) emitServersUpdated();
    });
}

void App::startPingRefreshLoop() {
    ContextPtr loop;
    {
        std::unique_lock lk(mu);
        if (pingLoopCancel || quitting) return;
        loop = Context::withCancel(lifetime_);
        pingLoopCancel = loop;
    }
    spawn([this, loop] {
        try {
            while (!loop->waitFor(pingRefreshPeriod))
                refreshStaleVisiblePings();
        } catch (const std::exception& e) {
            logCrash(std::string("ping refresh loop panic: ") + e.what());
        } catch (...) {
            logCrash("ping refresh loop panic: unknown failure");
        }
    });
}

}  // namespace kv
