/*
 * Narrows a list of addresses down to those a latency job should measure. The functions are pure:
 * they read the server list and the latency bookkeeping as passed in and lock nothing, so the
 * caller holds whatever guards them. A job's result comes back here through the bookkeeping, where
 * it decides whether an address is picked again.
 */
#include "app/ping_targets.h"

#include <string_view>
#include <unordered_set>

#include "util/strings.h"

namespace kv {

std::vector<std::string> uniqueNonEmpty(const std::vector<std::string>& addresses) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& a : addresses) {
        std::string t = trimSpace(a);
        // insert copies t into the set, which leaves t free to be moved into out.
        if (t.empty() || !seen.insert(t).second) continue;
        out.push_back(std::move(t));
    }
    return out;
}

std::vector<std::string> filterPingTargets(const std::vector<Server>& servers,
                                           const PingState& ping,
                                           const std::vector<std::string>& addresses,
                                           bool includeStale, Clock::time_point now) {
    // The addresses asked about are a screenful, the list may be 50,000 servers: only the asked
    // ones are kept in a set.
    std::unordered_set<std::string> asked;
    for (const auto& a : addresses)
        if (std::string t = trimSpace(a); !t.empty()) asked.insert(std::move(t));
    // These views point at the strings inside asked, so asked must outlive them and stay unchanged
    // from here on.
    std::unordered_set<std::string_view> online;
    for (const auto& s : servers) {
        if (s.Status != 1 || s.Address.empty()) continue;
        if (auto it = asked.find(s.Address); it != asked.end()) online.insert(*it);
    }
    std::vector<std::string> out;
    std::unordered_set<std::string> taken;
    for (const auto& a : addresses) {
        std::string t = trimSpace(a);
        if (t.empty() || taken.count(t) || !online.count(t)) continue;
        // Marked before the probe check, so a repeated address is judged once.
        taken.insert(t);
        auto probed = ping.probeDone.find(t);
        if (probed == ping.probeDone.end() || !probed->second) {
            out.push_back(std::move(t));
        } else if (includeStale) {
            auto at = ping.lastAt.find(t);
            // Measured at 10 s, an address is due from 40 s on. One probed without a recorded time
            // counts as stale at once.
            if (at == ping.lastAt.end() || now - at->second >= kPingStaleAfter)
                out.push_back(std::move(t));
        }
    }
    return out;
}

std::vector<std::string> onlineAddresses(const std::vector<Server>& servers) {
    std::vector<std::string> out;
    for (const auto& s : servers)
        if (!s.Address.empty() && s.Status == 1) out.push_back(s.Address);
    return out;
}

}  // namespace kv
