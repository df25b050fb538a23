#include "directory/wire.h"

namespace kv::wire {

Server serverRecord(const jr::json& o) {
    Server s;
    s.ID = jr::i64(o, "id");
    s.Name = jr::str(o, "name");
    s.Map = jr::str(o, "map");
    s.Address = jr::str(o, "public_address");
    s.Mod = jr::str(o, "server_mod");
    s.OnlinePlayers = jr::i64(o, "online_players");
    s.MaxPlayers = jr::i64(o, "max_players");
    s.Bots = jr::i64(o, "bots");
    s.Status = jr::i64(o, "status");
    return s;
}

Server listedServer(const jr::json& o) {
    Server s = serverRecord(o);
    s.Location = jr::str(o, "location");
    s.RegionName = regionNameOrCode(jr::str(o, "region_friendly_name"), s.Location);
    s.Rank = jr::optI64(o, "rank");
    return s;
}

GameMode gameMode(const jr::json& j) {
    const auto& o = jr::object(j, "game mode");
    return GameMode{jr::str(o, "id"), jr::str(o, "name")};
}

Country country(const jr::json& j) {
    const auto& o = jr::object(j, "country");
    return Country{jr::str(o, "code"), jr::str(o, "name"), jr::i64(o, "count")};
}

std::vector<GameMode> gameModes(const jr::json& arr) {
    std::vector<GameMode> out;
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
    if (const jr::json* byRegion = jr::member(o, "countriesByRegion")) {
        if (!byRegion->is_object()) jr::typeError("countriesByRegion", "object", *byRegion);
        for (const auto& [region, list] : byRegion->items()) {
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
