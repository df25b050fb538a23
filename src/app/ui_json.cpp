// JSON forms of the bridge records: keys in the order the page expects, null for absent
// optionals and for lists that were never filled.
#include "app/ui_types.h"

namespace kv {

void writeJSON(JsonWriter& w, const GameMode& g) {
    w.beginObject().field("id", g.ID).field("name", g.Name).endObject();
}

void writeJSON(JsonWriter& w, const Country& c) {
    w.beginObject().field("code", c.Code).field("name", c.Name).field("count", c.Count).endObject();
}

namespace {

void writeLocations(JsonWriter& w, const LocationsData& l, bool filled) {
    w.beginObject();
    w.key("countries");
    if (filled) {
        w.beginArray();
        for (const auto& c : l.Countries)
            writeJSON(w, c);
        w.endArray();
    } else {
        w.null();
    }
    w.key("regions");
    if (filled) {
        w.beginArray();
        for (const auto& r : l.Regions)
            w.value(r);
        w.endArray();
    } else {
        w.null();
    }
    w.key("countriesByRegion");
    if (filled) {
        w.beginObject();
        for (const auto& [region, list] : l.CountriesByRegion) {
            w.key(region).beginArray();
            for (const auto& c : list)
                writeJSON(w, c);
            w.endArray();
        }
        w.endObject();
    } else {
        w.null();
    }
    w.endObject();
}

void writeOptional(JsonWriter& w, const std::optional<double>& v) {
    if (v)
        w.value(*v);
    else
        w.null();
}

void writeOptional(JsonWriter& w, const std::optional<std::int64_t>& v) {
    if (v)
        w.value(*v);
    else
        w.null();
}

}  // namespace

void writeJSON(JsonWriter& w, const LocationsData& l) {
    writeLocations(w, l, true);
}

void writeJSON(JsonWriter& w, const FilterOptions& f) {
    w.beginObject().field("api_base", f.APIBase);
    w.key("game_modes");
    if (f.GameModesSet) {
        w.beginArray();
        for (const auto& g : f.GameModes)
            writeJSON(w, g);
        w.endArray();
    } else {
        w.null();
    }
    w.key("locations");
    writeLocations(w, f.Locations, f.LocationsSet);
    w.field("loaded", f.Loaded).field("error", f.Error).endObject();
}

void writeJSON(JsonWriter& w, const ServerRow& r) {
    w.beginObject()
        .field("id", r.ID)
        .field("name", r.Name)
        .field("map", r.Map)
        .field("address", r.Address)
        .field("mod", r.Mod)
        .field("online_players", r.OnlinePlayers)
        .field("max_players", r.MaxPlayers)
        .field("bots", r.Bots)
        .field("ping", r.Ping)
        .field("location", r.Location)
        .field("region_name", r.RegionName)
        .field("continent", r.Continent)
        .field("country_label", r.CountryLabel);
    w.key("distance_km");
    writeOptional(w, r.DistanceKm);
    w.field("status", r.Status);
    w.key("rank");
    writeOptional(w, r.Rank);
    w.field("players_label", r.PlayersLabel)
        .field("ping_label", r.PingLabel)
        .field("online", r.Online)
        .field("ping_probe_done", r.PingProbeDone)
        .field("ping_ok", r.PingOK)
        .endObject();
}

void writeJSON(JsonWriter& w, const UIState& s) {
    w.beginObject().key("servers").beginArray();
    for (const auto& r : s.Servers)
        writeJSON(w, r);
    w.endArray();
    if (s.FilterOptions) {
        w.key("filter_options");
        writeJSON(w, *s.FilterOptions);
    }
    w.field("status", s.Status)
        .field("last_refresh", s.LastRefresh)
        .field("error", s.Error)
        .field("count", s.Count)
        .field("hub_warming", s.HubWarming)
        .field("hub_loaded", s.HubLoaded)
        .field("hub_total", s.HubTotal)
        .field("hub_connected", s.HubConnected)
        .field("user_geo_ready", s.UserGeoReady)
        .endObject();
}

}  // namespace kv
