#include "app/ui_state.h"

#include <algorithm>
#include <utility>

#include "core/crashlog.h"
#include "geo/geo.h"

namespace kv {

namespace {

std::optional<double> distanceFrom(const UserPosition& user, const Server& s) {
    if (!user.ready || !s.Latitude || !s.Longitude) return s.DistanceKm;
    if (auto d = geo::DistanceKm(user.lat, user.lon, *s.Latitude, *s.Longitude)) return d;
    return s.DistanceKm;
}

// The latency a row shows and where it comes from.
struct Latency {
    std::int64_t value = 0;
    bool probed = false;
    bool measured = false;  // a valid measurement of ours
};

Latency latencyOf(const Server& s, const PingState& ping) {
    std::int64_t measured = 0;
    Latency l;
    if (auto it = ping.results.find(s.Address); it != ping.results.end()) measured = it->second;
    if (auto it = ping.probeDone.find(s.Address); it != ping.probeDone.end()) l.probed = it->second;
    l.measured = measured >= 2;
    // An answer under 2 ms (same machine, local network) is no latency to show, but it is an
    // answer: 1 tells the page so, where 0 would read as a server that blocks pings.
    l.value = l.measured ? measured : l.probed ? (measured == 1 ? 1 : 0) : s.Ping;
    return l;
}

ServerRow rowOf(const Server& s, const Latency& l, const UserPosition& user) {
    ServerRow r;
    r.DistanceKm = distanceFrom(user, s);
    r.PlayersLabel = s.PlayersLabel();
    r.PingLabel = pingLabelFor(s.Status, l.value);
    r.ID = s.ID;
    r.Name = s.Name;
    r.Map = s.Map;
    r.Address = s.Address;
    r.Mod = s.Mod;
    r.OnlinePlayers = s.OnlinePlayers;
    r.MaxPlayers = s.MaxPlayers;
    r.Bots = s.Bots;
    r.Ping = l.value;
    r.Location = s.Location;
    r.CountryLabel = s.RegionName;
    r.RegionName = s.RegionName;
    r.Continent = s.Continent;
    r.Status = s.Status;
    r.Rank = s.Rank;
    r.Online = s.Status == 1;
    r.PingProbeDone = l.probed;
    r.PingOK = l.measured;
    return r;
}

// Whether a row built from `s` with latency `l` would show what `r` shows, given the same user
// position and the position and distance `r` was built from. Mirrors rowOf: the labels follow
// from the counts, the status and the latency compared here.
bool showsSame(const ServerRow& r, const Server& s, const Latency& l) {
    return r.ID == s.ID && r.Ping == l.value && r.PingProbeDone == l.probed &&
           r.PingOK == l.measured && r.Status == s.Status && r.OnlinePlayers == s.OnlinePlayers &&
           r.MaxPlayers == s.MaxPlayers && r.Bots == s.Bots && r.Rank == s.Rank &&
           r.Name == s.Name && r.Map == s.Map && r.Mod == s.Mod && r.Location == s.Location &&
           r.RegionName == s.RegionName && r.Continent == s.Continent;
}

}  // namespace

ServerRow toServerRow(const Server& s, const PingState& ping, const UserPosition& user) {
    return rowOf(s, latencyOf(s, ping), user);
}

std::string statusText(bool streaming, std::size_t rows, bool connected, bool warming,
                       std::int64_t total, std::int64_t loaded) {
    if (!streaming) return rows > 0 ? "Connected" : "Ready \u2014 no servers loaded.";
    if (!connected) return "Connecting to hub\u2026";
    if (!warming) return rows > 0 ? "Connected to hub" : "Connected to hub \u2014 waiting for data";
    if (total > 0)
        return "Loading servers " + std::to_string(loaded) + " / " + std::to_string(total);
    return "Connecting to hub\u2026";
}

UIState stateFields(const AppState& st, bool streaming) {
    UIState ui;
    ui.Error = st.lastError;
    ui.HubWarming = st.hubWarming;
    ui.HubLoaded = st.hubLoaded;
    ui.HubTotal = st.hubTotal;
    ui.HubConnected = st.hubConnected;
    ui.UserGeoReady = st.userGeoReady;
    ui.UserGeoFailed = st.userGeoFailed;
    ui.Status = statusText(streaming, st.servers.size(), ui.HubConnected, ui.HubWarming,
                           ui.HubTotal, ui.HubLoaded);
    if (st.lastRefresh) {
        ui.Status += " \u00B7 " + clockLocal(*st.lastRefresh);
        ui.LastRefresh = rfc3339Local(*st.lastRefresh);
    }
    if (st.filterOptions.Loaded) ui.FilterOptions = st.filterOptions;
    ui.Count = static_cast<std::int64_t>(st.servers.size());
    return ui;
}

UIState buildUIState(const AppState& st, bool streaming) {
    UIState ui = stateFields(st, streaming);
    const UserPosition user{st.userGeoReady, st.userLat, st.userLon};
    ui.Servers.reserve(st.servers.size());
    for (const auto& s : st.servers)
        ui.Servers.push_back(toServerRow(s, st.ping, user));
    return ui;
}

RowRef buildRow(ServerRow row) {
    auto built = std::make_shared<BuiltRow>();
    built->json = toJSON(row);
    built->row = std::move(row);
    return built;
}

RowCache::Entry* RowCache::enter(RowSet& out, const std::string& address, bool& fresh) {
    auto [it, inserted] = byAddress_.try_emplace(address);
    Entry* e = &it->second;
    fresh = inserted;
    if (inserted) {
        e->address = &it->first;
        if (freeSlots_.empty()) {
            e->slot = static_cast<std::uint32_t>(slots_.size());
            slots_.push_back(e);
        } else {
            e->slot = freeSlots_.back();
            freeSlots_.pop_back();
            slots_[e->slot] = e;
        }
    } else if (e->seen == update_) {
        out.repeated = true;
        return nullptr;
    }
    e->seen = update_;
    return e;
}

RowCache::Entry* RowCache::visit(RowSet& out, const std::string& address, bool& fresh) {
    // Where the last update had the next server, or one further (a server removed before it).
    for (std::size_t k = cursor_; k < order_.size() && k < cursor_ + 2; ++k) {
        Entry* e = slots_[order_[k]];
        if (*e->address != address) continue;
        cursor_ = k + 1;
        if (e->seen == update_) break;  // found twice: enter says so
        fresh = false;
        e->seen = update_;
        return e;
    }
    return enter(out, address, fresh);
}

void RowCache::refresh(RowSet& out, Entry& e, bool fresh, bool moved, const Server& s,
                       const PingState& ping) {
    const Latency l = latencyOf(s, ping);
    if (!fresh && !moved && e.lat == s.Latitude && e.lon == s.Longitude &&
        e.distance == s.DistanceKm && showsSame(e.row->row, s, l))
        return;
    ServerRow row = rowOf(s, l, user_);
    e.lat = s.Latitude;
    e.lon = s.Longitude;
    e.distance = s.DistanceKm;
    // A rebuilt row equal to the old one: what it was built from changed, not what it shows.
    if (!fresh && e.row->row == row) return;
    named(out, fresh, std::exchange(e.row, buildRow(std::move(row))), e.row);
}

void RowCache::named(RowSet& out, bool fresh, const RowRef& before, const RowRef& now) {
    if (fresh) {
        out.added.push_back(now);
        return;
    }
    if (!out.changed.empty()) out.patches += ',';
    out.changed.push_back(now);
    appendPatchJSON(out.patches, before->row, now->row);
}

void RowCache::dropUnseen(RowSet& out, const std::vector<std::uint32_t>& slots) {
    for (std::uint32_t slot : slots) {
        Entry* e = slots_[slot];
        if (!e || e->seen == update_) continue;
        out.removed.push_back(*e->address);
        slots_[slot] = nullptr;
        freeSlots_.push_back(slot);
        byAddress_.erase(out.removed.back());  // not by the key the erase frees
    }
}

RowSet RowCache::beginFullLook(std::size_t count) {
    RowSet out;
    out.count = out.looked = count;
    next_.clear();
    next_.reserve(count);
    extra_.clear();
    cursor_ = 0;
    return out;
}

void RowCache::endFullLook(RowSet& out) {
    // Every entry was in the last order: those this update did not find have left.
    order_.swap(next_);
    dropUnseen(out, next_);
    next_.clear();
    if (out.repeated) {
        out.added.clear();
        out.changed.clear();
        out.patches.clear();
        out.removed.clear();
    }
}

void RowCache::keepIds(const std::vector<Server>& list) {
    ids_.resize(list.size());
    for (std::size_t i = 0; i < list.size(); ++i)
        ids_[i] = list[i].ID;
}

RowSet RowCache::lookAtAll(const AppState& st, bool moved, std::uint64_t marksOwner) {
    const auto& list = st.servers;
    RowSet out = beginFullLook(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Server& s = list[i];
        bool fresh = false;
        Entry* e = visit(out, s.Address, fresh);
        if (!e) {
            extra_.emplace_back(i, buildRow(rowOf(s, latencyOf(s, st.ping), user_)));
            continue;
        }
        next_.push_back(e->slot);
        refresh(out, *e, fresh, moved, s, st.ping);
    }
    endFullLook(out);
    keepIds(list);
    if (out.repeated) {
        marksOf_ = 0;
        return out;
    }
    // The marks say which servers were written, the ids where each kept server now is: a list
    // with an id twice cannot be followed that way.
    std::vector<std::int64_t> sorted = ids_;
    std::sort(sorted.begin(), sorted.end());
    const bool unique = std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
    marksOf_ = unique ? marksOwner : 0;
    return out;
}

std::optional<RowSet> RowCache::lookAtMarked(const AppState& st,
                                             const std::vector<std::string>& marks) {
    const auto& list = st.servers;
    RowSet out;
    out.count = list.size();
    // The slots of the marked addresses the last update had.
    marked_.assign(slots_.size(), 0);
    for (const auto& a : marks)
        if (auto it = byAddress_.find(a); it != byAddress_.end()) marked_[it->second.slot] = 1;
    // Servers keep their order between updates: a tick writes them in place, removes some and
    // appends new ones. So each server is found in the last order by its id, walking both lists
    // once; a server passed over there has left, one not found there is new. A server found
    // unmarked keeps its row untouched; the rest is looked at.
    next_.assign(list.size(), kNoSlot);
    std::vector<std::size_t> look;
    std::vector<std::uint32_t> maybeGone;
    std::size_t k = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::int64_t id = list[i].ID;
        while (k < order_.size() && ids_[k] != id)
            maybeGone.push_back(order_[k++]);
        if (k == order_.size()) {
            for (; i < list.size(); ++i)
                look.push_back(i);
            break;
        }
        const std::uint32_t slot = order_[k++];
        if (marked_[slot]) {
            look.push_back(i);
            maybeGone.push_back(slot);
        } else {
            next_[i] = slot;
        }
    }
    for (; k < order_.size(); ++k)
        maybeGone.push_back(order_[k]);

    ++update_;
    out.looked = look.size();
    for (std::size_t i : look) {
        const Server& s = list[i];
        bool fresh = false;
        Entry* e = enter(out, s.Address, fresh);
        if (!e) return std::nullopt;
        next_[i] = e->slot;
        refresh(out, *e, fresh, false, s, st.ping);
    }
    dropUnseen(out, maybeGone);
    order_.swap(next_);
    next_.clear();
    keepIds(list);
    return out;
}

RowSet RowCache::update(const AppState& st) {
    RowMarks::Taken marks = st.rowMarks.take();
    const UserPosition user{st.userGeoReady, st.userLat, st.userLon};
    // A new position may move every distance: every row is looked at anew.
    const bool moved = user != user_;
    user_ = user;
    if (!moved && !marks.all && marksOf_ != 0 && marks.owner == marksOf_ && extra_.empty()) {
        if (auto out = lookAtMarked(st, marks.addresses)) return std::move(*out);
    }
    ++update_;
    return lookAtAll(st, moved, marks.owner);
}

RowSet RowCache::update(const std::vector<ServerRow>& rows) {
    ++update_;
    marksOf_ = 0;
    RowSet out = beginFullLook(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const ServerRow& r = rows[i];
        bool fresh = false;
        Entry* e = visit(out, r.Address, fresh);
        if (!e) {
            extra_.emplace_back(i, buildRow(r));
            continue;
        }
        next_.push_back(e->slot);
        if (!fresh && e->row->row == r) continue;
        named(out, fresh, std::exchange(e->row, buildRow(r)), e->row);
    }
    endFullLook(out);
    ids_.clear();
    return out;
}

std::vector<RowRef> RowCache::rows() const {
    std::vector<RowRef> out;
    out.reserve(order_.size() + extra_.size());
    auto extra = extra_.begin();
    for (std::uint32_t slot : order_) {
        for (; extra != extra_.end() && extra->first == out.size(); ++extra)
            out.push_back(extra->second);
        out.push_back(slots_[slot]->row);
    }
    for (; extra != extra_.end(); ++extra)
        out.push_back(extra->second);
    return out;
}

void RowCache::clear() {
    byAddress_.clear();
    slots_.clear();
    freeSlots_.clear();
    order_.clear();
    ids_.clear();
    next_.clear();
    extra_.clear();
    cursor_ = 0;
    marksOf_ = 0;
}

}  // namespace kv
