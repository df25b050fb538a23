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
    // The rows are most of every push: keys are written as literals, values straight into the
    // buffer.
    w.rawWith([&r](std::string& o) {
        auto text = [&o](const char* key, const std::string& v) {
            o.append(key);
            JsonWriter::appendString(o, v);
        };
        auto integer = [&o](const char* key, std::int64_t v) {
            o.append(key);
            JsonWriter::appendInt(o, v);
        };
        auto boolean = [&o](const char* key, bool v) {
            o.append(key);
            o.append(v ? "true" : "false");
        };
        integer("{\"id\":", r.ID);
        text(",\"name\":", r.Name);
        text(",\"map\":", r.Map);
        text(",\"address\":", r.Address);
        text(",\"mod\":", r.Mod);
        integer(",\"online_players\":", r.OnlinePlayers);
        integer(",\"max_players\":", r.MaxPlayers);
        integer(",\"bots\":", r.Bots);
        integer(",\"ping\":", r.Ping);
        text(",\"location\":", r.Location);
        text(",\"region_name\":", r.RegionName);
        text(",\"continent\":", r.Continent);
        text(",\"country_label\":", r.CountryLabel);
        o.append(",\"distance_km\":");
        if (r.DistanceKm)
            JsonWriter::appendDouble(o, *r.DistanceKm);
        else
            o.append("null");
        integer(",\"status\":", r.Status);
        o.append(",\"rank\":");
        if (r.Rank)
            JsonWriter::appendInt(o, *r.Rank);
        else
            o.append("null");
        text(",\"players_label\":", r.PlayersLabel);
        text(",\"ping_label\":", r.PingLabel);
        boolean(",\"online\":", r.Online);
        boolean(",\"ping_probe_done\":", r.PingProbeDone);
        boolean(",\"ping_ok\":", r.PingOK);
        o.push_back('}');
    });
}

void writeJSON(JsonWriter& w, const UIState& s) {
    w.reserve(s.Servers.size() * 480 + 1024);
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
