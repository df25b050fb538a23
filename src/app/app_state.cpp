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
    // Only the incoming ids are indexed: a tick of a few hundred servers costs one pass over
    // the list, which stays in place (the window hidden in the tray pays for nothing else).
    std::unordered_map<std::int64_t, std::size_t> fresh;  // id -> its last incoming position
    fresh.reserve(incoming.size());
    for (std::size_t i = 0; i < incoming.size(); ++i) {
        auto& s = incoming[i];
        auto it = ping.results.find(s.Address);
        if (it != ping.results.end() && it->second >= 2) s.Ping = it->second;
        fresh[s.ID] = i;
    }
    std::vector<bool> placed(incoming.size(), false);
    std::vector<std::size_t> drop;  // a second copy of a replaced id leaves, as a new list would
    for (std::size_t k = 0; k < servers.size(); ++k) {
        auto it = fresh.find(servers[k].ID);
        if (it == fresh.end()) continue;
        if (placed[it->second]) {
            drop.push_back(k);
            continue;
        }
        servers[k] = std::move(incoming[it->second]);
        placed[it->second] = true;
    }
    if (!drop.empty()) {
        std::size_t next = 0, out = 0;
        for (std::size_t k = 0; k < servers.size(); ++k) {
            if (next < drop.size() && drop[next] == k) {
                ++next;
                continue;
            }
            if (out != k) servers[out] = std::move(servers[k]);
            ++out;
        }
        servers.resize(out);
    }
    for (std::size_t i = 0; i < incoming.size(); ++i)
        if (!placed[i] && fresh[incoming[i].ID] == i) servers.push_back(std::move(incoming[i]));
}

}  // namespace kv
