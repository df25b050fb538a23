// Decoding of the directory's JSON records, shared by the REST and hub clients.
// Include only from .cpp files.
#pragma once

#include "model/server.h"
#include "util/json_read.h"

namespace kv::wire {

GameMode gameMode(const jr::json& j);
Country country(const jr::json& j);
std::vector<GameMode> gameModes(const jr::json& arr);
// countries, regions, countriesByRegion (empty dictionary when missing).
LocationsData locations(const jr::json& j);

// Parses the first JSON value of text; whatever follows it is ignored.
jr::json parseFirstValue(std::string_view text);

}  // namespace kv::wire
