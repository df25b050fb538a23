/*
 * Changes the shown server list and its latency bookkeeping in place, and records in RowMarks
 * which rows a later push has to look at again. applyHubList is the entry for a hub update: a
 * whole list goes through replaceServers, a tick or partial list through mergeServers, and
 * prunePingState runs only once the list has its new content. The list functions take no lock of
 * their own, so the caller's lock must cover the list and the bookkeeping; only the marks have a
 * mutex.
 */
#include "app/app_state.h"

#include <atomic>
#include <unordered_set>

namespace kv {

namespace {
// Counting starts at 1, so the owner 0 of a default Taken matches no state.
std::uint64_t nextMarksOwner() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1);
}
}  // namespace

RowMarks::RowMarks() : owner_(nextMarksOwner()) {}

RowMarks::RowMarks(const RowMarks&) : owner_(nextMarksOwner()) {}

// Nothing is read from the other state's marks. The new owner number lets a reader tell that marks
// it took earlier belong to different content.
RowMarks& RowMarks::operator=(const RowMarks& other) {
    if (this == &other) return *this;
    std::lock_guard lk(mu_);
    all_ = true;
    addresses_.clear();
    owner_ = nextMarksOwner();
    return *this;
}

void RowMarks::touch(const std::string& address) {
    std::lock_guard lk(mu_);
    if (all_) return;
    // With kMax at 8192, the 8193rd touch, repeats counted, gives up the names and asks for a look
    // at all rows.
    if (addresses_.size() >= kMax) {
        all_ = true;
        addresses_ = {};
        return;
    }
    addresses_.push_back(address);
}

void RowMarks::touchAll() {
    std::lock_guard lk(mu_);
    all_ = true;
    addresses_ = {};
}

RowMarks::Taken RowMarks::take() const {
    std::lock_guard lk(mu_);
    Taken t{all_, std::move(addresses_), owner_};
    all_ = false;
    // A moved-from vector has unspecified content, so it is emptied explicitly before the next
    // touch.
    addresses_.clear();
    return t;
}

std::size_t prunePingState(PingState& ping, const std::vector<Server>& servers,
                           Clock::time_point now) {
    // The largest of the three maps is a lower bound on the distinct addresses held. For 3000
    // servers nothing is pruned, old asks included, until one map exceeds 4024.
    std::size_t held = std::max({ping.results.size(), ping.probeDone.size(), ping.lastAt.size()});
    if (held <= servers.size() + kPingPruneSlack) return 0;
    // Old asks must go first, because gone() only tests whether an ask exists, not its age.
    std::erase_if(ping.askedAt, [&](const auto& e) { return now - e.second >= kPingAskedKeep; });
    std::unordered_set<std::string_view> listed;
    listed.reserve(servers.size());
    for (const auto& s : servers)
        listed.insert(s.Address);
    auto gone = [&](const std::string& address) {
        return !listed.contains(address) && !ping.askedAt.contains(address);
    };
    // A set, so an address found in several maps counts once.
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
                    const PingState& ping, RowMarks& marks) {
    marks.touchAll();
    for (auto& s : incoming) {
        auto it = ping.results.find(s.Address);
        if (it != ping.results.end() && it->second >= 2) s.Ping = it->second;
    }
    servers = std::move(incoming);
}

void mergeServers(std::vector<Server>& servers, std::vector<Server> incoming, const PingState& ping,
                  RowMarks& marks) {
    if (incoming.empty()) return;
    // Only the incoming ids are indexed: a tick of a few hundred servers costs one pass over
    // the list, which stays in place (the window hidden in the tray pays for nothing else).
    std::unordered_map<std::int64_t, std::size_t> fresh;  // id -> its last incoming position
    fresh.reserve(incoming.size());
    for (std::size_t i = 0; i < incoming.size(); ++i) {
        auto& s = incoming[i];
        auto it = ping.results.find(s.Address);
        if (it != ping.results.end() && it->second >= 2) s.Ping = it->second;
        // The last duplicate wins: ids 7, 9, 7 give 7 -> 2 and 9 -> 1, and position 0 is never
        // placed.
        fresh[s.ID] = i;
        marks.touch(s.Address);
    }
    std::vector<bool> placed(incoming.size(), false);
    std::vector<std::size_t> drop;  // a second copy of a replaced id leaves, as a new list would
    for (std::size_t k = 0; k < servers.size(); ++k) {
        auto it = fresh.find(servers[k].ID);
        if (it == fresh.end()) continue;
        // The address it had: a server that moved leaves a row behind.
        marks.touch(servers[k].Address);
        if (placed[it->second]) {
            drop.push_back(k);
            continue;
        }
        servers[k] = std::move(incoming[it->second]);
        placed[it->second] = true;
    }
    if (!drop.empty()) {
        // The drop positions ascend, so one pass closes the gaps: dropping 1 from A B C D moves C
        // and D down and cuts the size to 3.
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

void applyHubList(std::vector<Server>& servers, PingState& ping, RowMarks& marks, HubUpdate&& u,
                  Clock::time_point now) {
    if (u.StatsOnly || u.FiltersOnly) return;
    if (u.Complete) {
        replaceServers(servers, std::move(u.Servers), ping, marks);
        prunePingState(ping, servers, now);
        return;
    }
    if (u.Delta) {
        // Removals run before the merge, so an id that is both removed and sent again ends up in
        // the list, appended at its end.
        if (!u.Removed.empty()) {
            std::unordered_set<std::int64_t> removed(u.Removed.begin(), u.Removed.end());
            std::erase_if(servers, [&](const Server& s) {
                if (!removed.contains(s.ID)) return false;
                marks.touch(s.Address);
                return true;
            });
        }
        mergeServers(servers, std::move(u.Servers), ping, marks);
        // An upsert may move a server to a new address as well as a removal may drop one.
        prunePingState(ping, servers, now);
        return;
    }
    // No pruning here: servers still to be transferred would look gone and lose their
    // measurements.
    mergeServers(servers, std::move(u.Servers), ping, marks);
}

}  // namespace kv
