// Which servers get their latency measured, and when: the rows on screen when first seen and
// again once their value is 30 s old, and every online server once the hub's list has arrived.
#include <unordered_set>

#include "app/app.h"
#include "core/crashlog.h"
#include "util/strings.h"

namespace kv {

namespace {
constexpr int kJobWorkers = 48;
constexpr auto kStaleAfter = std::chrono::seconds(30);
}  // namespace

std::vector<std::string> App::uniqueNonEmpty(const std::vector<std::string>& addresses) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& a : addresses) {
        std::string t = trimSpace(a);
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
        std::string t = trimSpace(a);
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
                for (auto& s : servers)
                    if (s.Address == address) s.Ping = ms;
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
