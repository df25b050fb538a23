#include "app/app_state.h"

namespace kv {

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
