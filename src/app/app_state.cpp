#include "app/app_state.h"

#include <unordered_set>

namespace kv {

std::size_t prunePingState(PingState& ping, const std::vector<Server>& servers,
                           Clock::time_point now) {
    std::size_t held = std::max({ping.results.size(), ping.probeDone.size(), ping.lastAt.size()});
    if (held <= servers.size() + kPingPruneSlack) return 0;
    std::erase_if(ping.askedAt, [&](const auto& e) { return now - e.second >= kPingAskedKeep; });
    std::unordered_set<std::string_view> listed;
    listed.reserve(servers.size());
    for (const auto& s : servers)
        listed.insert(s.Address);
    auto gone = [&](const std::string& address) {
        return !listed.contains(address) && !ping.askedAt.contains(address);
    };
    std::unordered_set<std::string> dropped;
    auto prune = [&](auto& map) {
        std::erase_if(map, [&](const auto& e) {
            if (!gone(e.first)) return false;
            dropped.insert(e.first);
            return true;
        });
    };
    prune(ping.results);
    prune(ping.probeDone);
    prune(ping.lastAt);
    return dropped.size();
}

void replaceServers(std::vector<Server>& servers, std::vector<Server> incoming,
                    const PingState& ping) {
    for (auto& s : incoming) {
        auto it = ping.results.find(s.Address);
        if (it != ping.results.end() && it->second >= 2) s.Ping = it->second;
    }
    servers = std::move(incoming);
}

void mergeServers(std::vector<Server>& servers, std::vector<Server> incoming,
                  const PingState& ping) {
    if (incoming.empty()) return;
    std::unordered_map<std::int64_t, std::size_t> index;
    index.reserve(servers.size() + incoming.size());
    std::vector<Server> merged;
    merged.reserve(servers.size() + incoming.size());
    auto put = [&](Server&& s) {
        auto [it, fresh] = index.try_emplace(s.ID, merged.size());
        if (fresh)
            merged.push_back(std::move(s));
        else
            merged[it->second] = std::move(s);
    };
    for (auto& s : servers)
        put(std::move(s));
    for (auto& s : incoming) {
        auto it = ping.results.find(s.Address);
        if (it != ping.results.end() && it->second >= 2) s.Ping = it->second;
        put(std::move(s));
    }
    servers = std::move(merged);
}

}  // namespace kv
