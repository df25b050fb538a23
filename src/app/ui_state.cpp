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

}  // namespace

ServerRow toServerRow(const Server& s, const PingState& ping, const UserPosition& user) {
    std::int64_t measured = 0;
    bool probed = false;
    if (auto it = ping.results.find(s.Address); it != ping.results.end()) measured = it->second;
    if (auto it = ping.probeDone.find(s.Address); it != ping.probeDone.end()) probed = it->second;
    std::int64_t latency = s.Ping;
    if (measured >= 2)
        latency = measured;
    else if (probed)
        // An answer under 2 ms (same machine, local network) is no latency to show, but it is
        // an answer: 1 tells the page so, where 0 would read as a server that blocks pings.
        latency = measured == 1 ? 1 : 0;

    ServerRow r;
    r.DistanceKm = distanceFrom(user, s);
    r.PlayersLabel = s.PlayersLabel();
    r.PingLabel = pingLabelFor(s.Status, latency);
    r.ID = s.ID;
    r.Name = s.Name;
    r.Map = s.Map;
    r.Address = s.Address;
    r.Mod = s.Mod;
    r.OnlinePlayers = s.OnlinePlayers;
    r.MaxPlayers = s.MaxPlayers;
    r.Bots = s.Bots;
    r.Ping = latency;
    r.Location = s.Location;
    r.CountryLabel = s.RegionName;
    r.RegionName = s.RegionName;
    r.Continent = s.Continent;
    r.Status = s.Status;
    r.Rank = s.Rank;
    r.Online = s.Status == 1;
    r.PingProbeDone = probed;
    r.PingOK = measured >= 2;
    return r;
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

UIState buildUIState(const AppState& st, bool streaming) {
    UIState ui;
    const UserPosition user{st.userGeoReady, st.userLat, st.userLon};
    ui.Servers.reserve(st.servers.size());
    for (const auto& s : st.servers)
        ui.Servers.push_back(toServerRow(s, st.ping, user));
    ui.Error = st.lastError;
    ui.HubWarming = st.hubWarming;
    ui.HubLoaded = st.hubLoaded;
    ui.HubTotal = st.hubTotal;
    ui.HubConnected = st.hubConnected;
    ui.UserGeoReady = st.userGeoReady;
    ui.UserGeoFailed = st.userGeoFailed;
    ui.Status = statusText(streaming, ui.Servers.size(), ui.HubConnected, ui.HubWarming,
                           ui.HubTotal, ui.HubLoaded);
    if (st.lastRefresh) {
        ui.Status += " \u00B7 " + clockLocal(*st.lastRefresh);
        ui.LastRefresh = rfc3339Local(*st.lastRefresh);
    }
    if (st.filterOptions.Loaded) ui.FilterOptions = st.filterOptions;
    ui.Count = static_cast<std::int64_t>(ui.Servers.size());
    return ui;
}

}  // namespace kv
