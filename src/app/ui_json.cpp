// JSON forms of the bridge records: keys in the order the page expects, null for absent
// optionals and for lists that were never filled.
#include <type_traits>

#include "app/ui_types.h"

namespace kv {

void writeJSON(JsonWriter& w, const GameMode& g) {
    w.beginObject().field("id", g.ID).field("name", g.Name).endObject();
}

void writeJSON(JsonWriter& w, const Country& c) {
    w.beginObject().field("code", c.Code).field("name", c.Name).field("count", c.Count).endObject();
}

namespace {

// A list that was never filled is written as null, a filled one (even empty) as itself.
template <class Write>
void orNull(JsonWriter& w, bool filled, Write write) {
    // The caller has already written the key, so exactly one value has to follow on either branch.
    // Writing nothing for an unfilled list would leave the key without a value and break the JSON.
    if (filled)
        write();
    else
        w.null();
}

template <class List>
void arrayOrNull(JsonWriter& w, bool filled, const List& list) {
    orNull(w, filled, [&] {
        w.beginArray();
        for (const auto& item : list) {
            // The branch is chosen at compile time, so a list of strings needs no writeJSON
            // overload and a list of records needs no matching value().
            if constexpr (std::is_same_v<std::decay_t<decltype(item)>, std::string>)
                w.value(item);
            else
                writeJSON(w, item);
        }
        w.endArray();
    });
}

// One flag covers all three keys. The object itself is written either way, so unfilled locations
// come out as {"countries":null,"regions":null,"countriesByRegion":null}, not as a single null.
void writeLocations(JsonWriter& w, const LocationsData& l, bool filled) {
    w.beginObject();
    w.key("countries");
    arrayOrNull(w, filled, l.Countries);
    w.key("regions");
    arrayOrNull(w, filled, l.Regions);
    w.key("countriesByRegion");
    orNull(w, filled, [&] {
        w.beginObject();
        for (const auto& [region, list] : l.CountriesByRegion) {
            w.key(region);
            // A region that is in the map has a list by definition, so an empty one is written as
            // [] and not as null.
            arrayOrNull(w, true, list);
        }
        w.endObject();
    });
    w.endObject();
}

}  // namespace

void writeJSON(JsonWriter& w, const LocationsData& l) {
    writeLocations(w, l, true);
}

void writeJSON(JsonWriter& w, const FilterOptions& f) {
    w.beginObject().field("api_base", f.APIBase);
    w.key("game_modes");
    // Game modes and locations each have their own flag, so one can be null while the other is
    // filled, whatever "loaded" says.
    arrayOrNull(w, f.GameModesSet, f.GameModes);
    w.key("locations");
    writeLocations(w, f.Locations, f.LocationsSet);
    w.field("loaded", f.Loaded).field("error", f.Error).endObject();
}

namespace {

// Every field of a row, in the order the page receives them: f(key, the field of each row), the
// key written as it follows another field (`,"name":`), so that it goes into the buffer whole.
template <class F, class... Rows>
void eachRowField(F&& f, const Rows&... r) {
    using namespace std::string_view_literals;
    // With one row the callback gets one value per key; with two rows it gets the same field of
    // both, which is how whole rows and patches share this list. A field added here appears in
    // both forms, and rowBound must grow with it.
    f(",\"id\":"sv, r.ID...);
    f(",\"name\":"sv, r.Name...);
    f(",\"map\":"sv, r.Map...);
    f(",\"address\":"sv, r.Address...);
    f(",\"mod\":"sv, r.Mod...);
    f(",\"online_players\":"sv, r.OnlinePlayers...);
    f(",\"max_players\":"sv, r.MaxPlayers...);
    f(",\"bots\":"sv, r.Bots...);
    f(",\"ping\":"sv, r.Ping...);
    f(",\"location\":"sv, r.Location...);
    f(",\"region_name\":"sv, r.RegionName...);
    f(",\"continent\":"sv, r.Continent...);
    f(",\"country_label\":"sv, r.CountryLabel...);
    f(",\"distance_km\":"sv, r.DistanceKm...);
    f(",\"status\":"sv, r.Status...);
    f(",\"rank\":"sv, r.Rank...);
    f(",\"players_label\":"sv, r.PlayersLabel...);
    f(",\"ping_label\":"sv, r.PingLabel...);
    f(",\"online\":"sv, r.Online...);
    f(",\"ping_probe_done\":"sv, r.PingProbeDone...);
    f(",\"ping_ok\":"sv, r.PingOK...);
}

// The values of a row's fields, written straight into a buffer sized by rowBound.
char* writeRowValue(char* o, std::int64_t v) {
    return JsonWriter::writeInt(o, v);
}
char* writeRowValue(char* o, const std::string& v) {
    return JsonWriter::writeString(o, v);
}
char* writeRowValue(char* o, bool v) {
    return JsonWriter::writeLiteral(o, v ? "true" : "false");
}
char* writeRowValue(char* o, const std::optional<double>& v) {
    return v ? JsonWriter::writeDouble(o, *v) : JsonWriter::writeLiteral(o, "null");
}
char* writeRowValue(char* o, const std::optional<std::int64_t>& v) {
    return v ? JsonWriter::writeInt(o, *v) : JsonWriter::writeLiteral(o, "null");
}

// An object's first key opens it: `{"name":` of `,"name":`.
char* writeRowKey(char* o, bool first, std::string_view key) {
    if (!first) return JsonWriter::writeLiteral(o, key);
    *o++ = '{';
    return JsonWriter::writeLiteral(o, key.substr(1));
}

// The most a row's JSON (or a patch of it) can take: every text escaped at its longest.
std::size_t rowBound(const ServerRow& r) {
    using J = JsonWriter;
    std::size_t textBytes = r.Name.size() + r.Map.size() + r.Address.size() + r.Mod.size() +
                            r.Location.size() + r.RegionName.size() + r.Continent.size() +
                            r.CountryLabel.size() + r.PlayersLabel.size() + r.PingLabel.size();
    return 6 * textBytes + 20 + 7 * J::kMaxInt + J::kMaxDouble + 400;
}

}  // namespace

void writeJSON(JsonWriter& w, const ServerRow& r) {
    // The rows are most of every push: one bound for the whole row, values straight into the
    // buffer.
    w.rawWith([&](std::string& out) {
        JsonWriter::appendWith(out, rowBound(r), [&r](char* o) {
            bool first = true;
            eachRowField(
                [&](std::string_view key, const auto& v) {
                    // The key has to be written first, since the value starts at the pointer
                    // writeRowKey returns. Clearing "first" afterwards makes "id" the only key
                    // that opens the object.
                    o = writeRowValue(writeRowKey(o, first, key), v);
                    first = false;
                },
                r);
            *o++ = '}';
            return o;
        });
    });
}

// Appends one object holding the address and the fields of "now" that differ from "before". If
// only the map went from "a" to "b" on server "S", the result is {"address":"S","map":"b"}. No
// separator is added: RowCache::named puts the comma between patches. The bound of "now" is enough
// because every value written comes from it and no field is written twice.
void appendPatchJSON(std::string& out, const ServerRow& before, const ServerRow& now) {
    JsonWriter::appendWith(out, rowBound(now), [&](char* o) {
        // Must match the key text in eachRowField exactly, comma and colon included, because the
        // loop below compares against it to avoid writing the address a second time.
        constexpr std::string_view address = ",\"address\":";
        o = writeRowValue(writeRowKey(o, true, address), now.Address);
        eachRowField(
            [&](std::string_view key, const auto& was, const auto& is) {
                // An optional that lost its value counts as different and goes out as null, so the
                // patch also carries a value that went away.
                if (key != address && !(was == is))
                    o = writeRowValue(writeRowKey(o, false, key), is);
            },
            before, now);
        *o++ = '}';
        return o;
    });
}

// Writes into an object the caller has already opened and will close, so the whole and delta forms
// end with the same fields.
void writeStateFields(JsonWriter& w, const UIState& s) {
    w.field("status", s.Status)
        .field("last_refresh", s.LastRefresh)
        .field("error", s.Error)
        .field("count", s.Count)
        .field("hub_warming", s.HubWarming)
        .field("hub_loaded", s.HubLoaded)
        .field("hub_total", s.HubTotal)
        .field("hub_connected", s.HubConnected)
        .field("user_geo_ready", s.UserGeoReady)
        .field("user_geo_failed", s.UserGeoFailed);
    // Zero means the state was never numbered, and the key is then left out. PushComposer
    // increments before it assigns, so its first version is 1.
    if (s.Version > 0) w.field("version", static_cast<std::int64_t>(s.Version));
}

void writeJSON(JsonWriter& w, const UIState& s) {
    // An estimate to save regrowing the buffer, not a limit: 100 rows reserve 49024 bytes, and
    // each row still asks for its own bound when it is written.
    w.reserve(s.Servers.size() * 480 + 1024);
    w.beginObject().key("servers").beginArray();
    for (const auto& r : s.Servers)
        writeJSON(w, r);
    w.endArray();
    // Absent filter options leave the key out altogether, unlike the unfilled lists inside them,
    // which are written as null.
    if (s.FilterOptions) {
        w.key("filter_options");
        writeJSON(w, *s.FilterOptions);
    }
    writeStateFields(w, s);
    w.endObject();
}

namespace {

// The detail's keys without the closing brace, so the refresh view continues the same object.
void writeDetailFields(JsonWriter& w, const ServerDetailView& v) {
    w.beginObject()
        .field("id", v.ID)
        .field("name", v.Name)
        .field("address", v.Address)
        .field("mod", v.Mod)
        .field("map", v.Map)
        .field("players_label", v.PlayersLabel)
        .field("online_players", v.OnlinePlayers)
        .field("max_players", v.MaxPlayers)
        .field("bots", v.Bots)
        .field("ping_label", v.PingLabel)
        .field("ping", v.Ping)
        .field("online", v.Online)
        .field("page_url", v.PageURL);
    w.key("players");
    // An absent list and an empty one stay distinct: null for the first, [] for the second. The
    // same holds for the rules below.
    if (v.Players) {
        w.beginArray();
        for (const auto& p : *v.Players)
            w.beginObject()
                .field("name", p.Name)
                .field("score", p.Score)
                .field("time", p.Time)
                .endObject();
        w.endArray();
    } else {
        w.null();
    }
    w.field("players_error", v.PlayersError);
    w.field("server_error", v.ServerError);
    w.field("listed", v.Listed);
    w.field("live", v.Live);
    w.key("rules");
    if (v.Rules) {
        w.beginArray();
        // Each rule becomes a name and value object in an array, so the output keeps the order in
        // which the rules are stored.
        for (const auto& [name, value] : *v.Rules)
            w.beginObject().field("name", name).field("value", value).endObject();
        w.endArray();
    } else {
        w.null();
    }
}

// The key is written in both cases. A delta of 0 is written as 0 and an absent one as null, so
// "unchanged" and "not known" do not look alike.
void optionalInt(JsonWriter& w, std::string_view key, const std::optional<std::int64_t>& v) {
    w.key(key);
    if (v)
        w.value(*v);
    else
        w.null();
}

}  // namespace

void writeJSON(JsonWriter& w, const ServerDetailView& v) {
    writeDetailFields(w, v);
    w.endObject();
}

void writeJSON(JsonWriter& w, const ServerDetailRefreshView& v) {
    // Leaves the object open, so "previous" and "changes" become keys beside the detail's own; the
    // last endObject of this function closes it.
    writeDetailFields(w, v);
    const auto& p = v.Previous;
    w.key("previous")
        .beginObject()
        .field("ping", p.Ping)
        .field("ping_label", p.PingLabel)
        .field("players_label", p.PlayersLabel)
        .field("online_players", p.OnlinePlayers)
        .field("max_players", p.MaxPlayers)
        .field("bots", p.Bots)
        .field("map", p.Map)
        .field("mod", p.Mod)
        .field("online", p.Online)
        .endObject();
    const auto& c = v.Changes;
    w.key("changes").beginObject();
    optionalInt(w, "ping_delta", c.PingDelta);
    optionalInt(w, "online_players_delta", c.OnlinePlayersDelta);
    w.field("map_changed", c.MapChanged)
        .field("mod_changed", c.ModChanged)
        .field("online_changed", c.OnlineChanged)
        .endObject();
    w.endObject();
}

}  // namespace kv
