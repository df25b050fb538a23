/*
 * Fills the page's filter record from a hub's record or from two separate REST answers, with Error
 * saying what is still awaited or failed.
 */
#include "app/filter_options.h"

namespace kv {

FilterOptions filterOptionsFromMeta(const FilterMeta& meta, std::string apiBase) {
    FilterOptions f;
    f.APIBase = std::move(apiBase);
    f.GameModes = meta.GameModes;
    f.Locations = meta.Locations;
    f.GameModesSet = f.LocationsSet = true;
    f.Loaded = !f.GameModes.empty() || !f.Locations.Countries.empty();
    return f;
}

FilterOptions filterOptionsFromHub(std::optional<FilterMeta> cached, std::string apiBase) {
    if (cached) return filterOptionsFromMeta(*cached, std::move(apiBase));
    FilterOptions f;
    f.APIBase = std::move(apiBase);
    f.Error = "waiting for filter options from hub";
    return f;
}

FilterOptions filterOptionsFromRest(Result<std::vector<GameMode>> modes,
                                    Result<LocationsData> locations, std::string apiBase) {
    FilterOptions f;
    f.APIBase = std::move(apiBase);
    std::string err;
    // The answers are judged apart: if only the game modes fail, the locations are still kept and
    // marked as set, but Loaded stays false.
    if (modes) {
        f.GameModes = std::move(*modes);
        f.GameModesSet = true;
    } else {
        err = "gamemodes: " + modes.error().text();
    }
    if (locations) {
        f.Locations = std::move(*locations);
        f.LocationsSet = true;
    } else {
        if (!err.empty()) err += "; ";
        err += "locations: " + locations.error().text();
    }
    // Must come before the next line, which moves err away. Two empty lists that arrived without
    // error also leave Loaded false.
    f.Loaded = err.empty() && (!f.GameModes.empty() || !f.Locations.Countries.empty());
    f.Error = std::move(err);
    return f;
}

}  // namespace kv
