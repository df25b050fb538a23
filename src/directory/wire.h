// Decoding of the directory's JSON records, shared by the REST and hub clients.
// Include only from .cpp files.
#pragma once

#include "model/server.h"
#include "util/json_read.h"

namespace kv::wire {

// The keys every server record has, in the list, the hub's payloads and one server's detail.
Server serverRecord(const jr::json& o);
// The keys a listed server has in both the REST list and the hub's payloads; the caller adds
// what only its source carries (distance from REST, continent and coordinates from the hub).
Server listedServer(const jr::json& o);

GameMode gameMode(const jr::json& j);
Country country(const jr::json& j);
std::vector<GameMode> gameModes(const jr::json& arr);
// countries, regions, countriesByRegion (empty dictionary when missing).
LocationsData locations(const jr::json& j);

}  // namespace kv::wire
