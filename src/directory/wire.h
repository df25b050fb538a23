// Decoding of the directory's JSON records, shared by the REST and hub clients.
// Include only from .cpp files.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "model/server.h"
#include "util/json_read.h"

namespace kv::wire {

// Longest texts kept from the directory, in characters; longer ones are cut with "…". A name
// a list row or the detail dialog could show in full is well under these; anything longer is a
// fault or an attack, and would otherwise be copied through every layer up to the page.
inline constexpr std::size_t kNameChars = 256;  // server names, player names
inline constexpr std::size_t kTextChars = 128;  // maps, modes, addresses, locations, regions,
                                                // countries, continents, player times

// Records of a list that did not decode: skipped one by one so the others are kept.
struct Skipped {
    std::size_t count = 0;
    std::size_t total = 0;
    std::string firstError;
    // "skipped 1 of 500 records (first: …)", for the one log line of a message.
    std::string describe(const char* what) const;
};

// Decodes every element of arr with decode; an element that throws is counted in skipped.
template <class T, class Decode>
std::vector<T> records(const jr::json& arr, Decode decode, Skipped& skipped) {
    std::vector<T> out;
    out.reserve(arr.size());
    skipped.total += arr.size();
    for (const auto& e : arr) {
        try {
            out.push_back(decode(e));
        } catch (const std::exception& ex) {
            if (skipped.count++ == 0) skipped.firstError = ex.what();
        }
    }
    return out;
}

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
