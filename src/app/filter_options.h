// The filter choices the page gets, from a hub's filter record or from the REST interface's two
// answers. A list that was never filled stays unset, so it is written as null.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/ui_types.h"
#include "model/server.h"
#include "util/error.h"

namespace kv {

// Loaded when the record names any game mode or any country.
FilterOptions filterOptionsFromMeta(const FilterMeta& meta, std::string apiBase);

// A streaming source's cached record, or the wait for its first one.
FilterOptions filterOptionsFromHub(std::optional<FilterMeta> cached, std::string apiBase);

// The REST answers: each failure named in Error ("gamemodes: …; locations: …"), loaded only
// when both arrived and name something.
FilterOptions filterOptionsFromRest(Result<std::vector<GameMode>> modes,
                                    Result<LocationsData> locations, std::string apiBase);

}  // namespace kv
