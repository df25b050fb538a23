#include "app/ui_state.h"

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

RowCache::Entry* RowCache::visit(RowSet& out, const std::string& address, bool& fresh) {
    Entry* e = nullptr;
    fresh = false;
    // Where the last update had the next server, or one further (a server removed before it).
    for (std::size_t k = cursor_; k < order_.size() && k < cursor_ + 2; ++k) {
        if (*order_[k]->address == address) {
            e = order_[k];
            cursor_ = k + 1;
            break;
        }
    }
    if (!e) {
        auto [it, inserted] = byAddress_.try_emplace(address);
        e = &it->second;
        e->address = &it->first;
        fresh = inserted;
    }
    if (!fresh && e->seen == update_) {
        out.repeated = true;
        return nullptr;
    }
    e->seen = update_;
    next_.push_back(e);
    return e;
}

void RowCache::finish(RowSet& out) {
    order_.swap(next_);
    next_.clear();
    cursor_ = 0;
    // Servers that were not visited have left; when nothing left, no entry is looked at.
    if (byAddress_.size() > order_.size()) {
        for (auto it = byAddress_.begin(); it != byAddress_.end();) {
            if (it->second.seen == update_) {
                ++it;
                continue;
            }
            out.removed.push_back(it->first);
            it = byAddress_.erase(it);
        }
    }
    if (out.repeated) {
        out.added.clear();
        out.changed.clear();
        out.removed.clear();
    }
}

RowSet RowCache::update(const AppState& st) {
    const UserPosition user{st.userGeoReady, st.userLat, st.userLon};
    // A new position may move every distance: every row is looked at anew.
    const bool moved = user != user_;
    user_ = user;
    ++update_;
    RowSet out;
    out.rows.reserve(st.servers.size());
    next_.reserve(st.servers.size());
    for (const auto& s : st.servers) {
        const Latency l = latencyOf(s, st.ping);
        bool fresh = false;
        Entry* e = visit(out, s.Address, fresh);
        if (e && !fresh && !moved && e->lat == s.Latitude && e->lon == s.Longitude &&
            e->distance == s.DistanceKm && showsSame(e->row->row, s, l)) {
            out.rows.push_back(e->row);
            continue;
        }
        ServerRow row = rowOf(s, l, user);
        if (!e) {
            out.rows.push_back(buildRow(std::move(row)));
            continue;
        }
        e->lat = s.Latitude;
        e->lon = s.Longitude;
        e->distance = s.DistanceKm;
        if (fresh) {
            out.added.push_back(out.rows.size());
        } else if (e->row->row == row) {
            // What it was built from changed, not what it shows.
            out.rows.push_back(e->row);
            continue;
        } else {
            out.changed.push_back(out.rows.size());
        }
        e->row = buildRow(std::move(row));
        out.rows.push_back(e->row);
    }
    finish(out);
    return out;
}

RowSet RowCache::update(const std::vector<ServerRow>& rows) {
    ++update_;
    RowSet out;
    out.rows.reserve(rows.size());
    for (const auto& r : rows) {
        bool fresh = false;
        Entry* e = visit(out, r.Address, fresh);
        if (e && !fresh && e->row->row == r) {
            out.rows.push_back(e->row);
            continue;
        }
        RowRef row = buildRow(r);
        if (e) {
            (fresh ? out.added : out.changed).push_back(out.rows.size());
            e->row = row;
        }
        out.rows.push_back(std::move(row));
    }
    finish(out);
    return out;
}

void RowCache::clear() {
    byAddress_.clear();
    order_.clear();
    next_.clear();
    cursor_ = 0;
}

}  // namespace kv
