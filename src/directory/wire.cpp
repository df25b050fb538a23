/*
 * Turns parsed JSON values into the directory's model types and words the report on skipped
 * records. The decoders for one game mode or country serve the list and location decoders, where a
 * null list counts as empty and another non-array goes to jr::typeError.
 */
#include "directory/wire.h"

#include <algorithm>

namespace kv::wire {

// With what "servers", count 2 and total 50 the text starts "servers: skipped 2 of 50 records";
// only the first error is quoted.
std::string Skipped::describe(const char* what) const {
    return std::string(what) + ": skipped " + std::to_string(count) + " of " +
           std::to_string(total) + " records (first: " + firstError + ")";
}

// A negative number becomes 0, and one above kMaxPlayersPerServer becomes that maximum.
std::int64_t countOf(const jr::json* v, const char* key) {
    return std::clamp<std::int64_t>(jr::i64Of(v, key), 0, kMaxPlayersPerServer);
}

// A name's index in kKeyNames is cast to Key, so table and enum must keep the same order.
std::optional<Key> keyNamed(std::string_view name) {
    for (std::size_t i = 0; i < kKeyNames.size(); ++i)
        if (name == kKeyNames[i]) return static_cast<Key>(i);
    return std::nullopt;
}

GameMode gameMode(const jr::json& j) {
    const auto& o = jr::object(j, "game mode");
    return GameMode{jr::text(o, "id", kTextChars), jr::text(o, "name", kTextChars)};
}

Country country(const jr::json& j) {
    const auto& o = jr::object(j, "country");
    return Country{jr::text(o, "code", kTextChars), jr::text(o, "name", kTextChars),
                   jr::i64(o, "count")};
}

std::vector<GameMode> gameModes(const jr::json& arr) {
    std::vector<GameMode> out;
    // Tested before is_array, which is false for null.
    if (arr.is_null()) return out;
    if (!arr.is_array()) jr::typeError("game_modes", "array", arr);
    out.reserve(arr.size());
    for (const auto& g : arr)
        out.push_back(gameMode(g));
    return out;
}

LocationsData locations(const jr::json& j) {
    const auto& o = jr::object(j, "locations");
    LocationsData d;
    for (const auto& c : jr::array(o, "countries"))
        d.Countries.push_back(country(c));
    d.Regions = jr::strings(o, "regions");
    for (auto& r : d.Regions)
        r = jr::capText(std::move(r), kTextChars);
    if (const jr::json* byRegion = jr::member(o, "countriesByRegion")) {
        if (!byRegion->is_object()) jr::typeError("countriesByRegion", "object", *byRegion);
        for (const auto& [region, list] : byRegion->items()) {
            // Indexing creates the entry first, so a region whose list is null stays in the map
            // without countries.
            auto& dst = d.CountriesByRegion[region];
            if (list.is_null()) continue;
            if (!list.is_array()) jr::typeError("countriesByRegion", "array", list);
            for (const auto& c : list)
                dst.push_back(country(c));
        }
    }
    return d;
}

}  // namespace kv::wire
