// Decoding of the directory's JSON records, shared by the REST and hub clients.
// Include only from .cpp files.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory/provider.h"
#include "model/server.h"
#include "util/json_read.h"

namespace kv::wire {

// What one answer may carry: its body's size (REST; a hub message has its own limit) and what
// its JSON may hold. Each is sized to the answer with room to spare, so that an answer built to
// exhaust the client fails as a whole at the value that passes a limit, long before it costs
// more than its bytes.
struct AnswerLimits {
    std::size_t bodyBytes;
    jr::ParseLimits parse;
};
// The list: 100,000 servers of about 20 values each (the largest directory has 50,000).
inline constexpr AnswerLimits kListAnswer{64u << 20, {16, kMaxListServers, 2'500'000, nullptr}};
// One hub message (at most kHubMaxMessageBytes): a batch or a delta holds up to a list.
inline constexpr jr::ParseLimits kHubMessage{16, kMaxListServers, 2'500'000, nullptr};
// One server's detail: a dozen values.
inline constexpr AnswerLimits kDetailAnswer{64u << 10, {8, 256, 1024, nullptr}};
// One server's players: what a server can hold, a few values each.
inline constexpr AnswerLimits kPlayersAnswer{1u << 20, {8, kMaxPlayersPerServer, 8192, nullptr}};
// Game modes and locations: dozens of modes, a few hundred countries listed twice.
inline constexpr AnswerLimits kVocabularyAnswer{1u << 20, {8, 4096, 65'536, nullptr}};

// Player counts beyond what a server can hold (or below zero) are cut to it at decode, so the
// arithmetic on them (humans = online - bots) stays small.
std::int64_t countOf(const jr::json* v, const char* key);
inline std::int64_t count(const jr::json& o, const char* key) {
    return countOf(jr::member(o, key), key);
}

// Longest texts kept from the directory, in characters; longer ones are cut with "…". A name
// a list row or the detail dialog could show in full is well under these; anything longer is a
// fault or an attack, and would otherwise be copied through every layer up to the page.
inline constexpr std::size_t kNameChars = 256;  // server names, player names
inline constexpr std::size_t kTextChars = 128;  // maps, modes, addresses, locations, regions,
                                                // countries, continents, player times

// The kind of value every element of a list must be.
enum class Shape { Object, Integer };

// Records of a list that did not decode: skipped one by one so the others are kept.
struct Skipped {
    std::size_t count = 0;
    std::size_t total = 0;
    std::string firstError;
    // "skipped 1 of 500 records (first: …)", for the one log line of a message.
    std::string describe(const char* what) const;
    // An element that failed to decode with `error`.
    void failed(const char* error) {
        if (count++ == 0) firstError = error;
    }
    // An element of the wrong kind (its JSON type's name) for a list of `shape`; its text is
    // made for the first only.
    void refused(const char* typeName, Shape shape) {
        if (count++ == 0)
            firstError = std::string("json: cannot decode ") + typeName +
                         (shape == Shape::Object ? " into a record" : " into an id");
    }
};

// Decodes every element of arr with decode; an element that throws is counted in skipped. An
// element of the wrong kind is counted without being handed to decode: a message of millions
// of such elements costs no exception for each.
template <class T, class Decode>
std::vector<T> records(const jr::json& arr, Decode decode, Skipped& skipped,
                       Shape shape = Shape::Object) {
    std::vector<T> out;
    out.reserve(arr.size());
    skipped.total += arr.size();
    for (const auto& e : arr) {
        bool fits = shape == Shape::Object ? e.is_object() || e.is_null()
                                           : e.is_number_integer() || jr::outOfRange(e);
        if (!fits) {
            skipped.refused(e.type_name(), shape);
            continue;
        }
        try {
            out.push_back(decode(e));
        } catch (const std::exception& ex) {
            skipped.failed(ex.what());
        }
    }
    return out;
}

// The keys of a server record, listed once for every reader of records: the document's, and
// the hub's, which reads its ticks without building a document. In the order a record is read,
// so that of several wrong values the first names the record's error.
enum class Key : std::uint8_t {
    // Every server record.
    ID,
    Name,
    Map,
    Address,
    Mod,
    Online,
    Max,
    Bots,
    Status,
    // A listed server.
    Location,
    Region,
    Rank,
    // A server of the hub's payloads.
    Continent,
    Latitude,
    Longitude,
};
// Each key's name.
inline constexpr std::array<std::string_view, 15> kKeyNames = {
    "id",
    "name",
    "map",
    "public_address",
    "server_mod",
    "online_players",
    "max_players",
    "bots",
    "status",
    "location",
    "region_friendly_name",
    "rank",
    "continent",
    "latitude",
    "longitude",
};
// The record key called `name`, if any.
std::optional<Key> keyNamed(std::string_view name);
// The key's name for jr's readers (the literals above end in a NUL).
inline const char* keyName(Key k) {
    return kKeyNames[static_cast<std::size_t>(k)].data();
}

// A record's members, read through `at`: at(Key) gives the member, or nullptr when it is
// missing or null. Each value is judged by jr's readers, named by its key in errors.
template <class Members>
struct RecordReader {
    const Members& at;
    std::int64_t i64(Key k) const { return jr::i64Of(at(k), keyName(k)); }
    std::optional<std::int64_t> optI64(Key k) const { return jr::optI64Of(at(k), keyName(k)); }
    std::optional<double> optNumber(Key k) const { return jr::optNumberOf(at(k), keyName(k)); }
    std::int64_t count(Key k) const { return countOf(at(k), keyName(k)); }
    std::string str(Key k) const { return jr::strOf(at(k), keyName(k)); }
    std::string text(Key k, std::size_t maxChars) const {
        return jr::textOf(at(k), keyName(k), maxChars);
    }
};

// The members of a record's JSON object.
struct ObjectMembers {
    const jr::json& o;
    const jr::json* operator()(Key k) const { return jr::member(o, keyName(k)); }
};

// The keys every server record has, in the list, the hub's payloads and one server's detail.
template <class Members>
Server serverRecordOf(const Members& at) {
    RecordReader<Members> r{at};
    Server s;
    s.ID = r.i64(Key::ID);
    s.Name = r.text(Key::Name, kNameChars);
    s.Map = r.text(Key::Map, kTextChars);
    s.Address = r.text(Key::Address, kTextChars);
    s.Mod = r.text(Key::Mod, kTextChars);
    s.OnlinePlayers = r.count(Key::Online);
    s.MaxPlayers = r.count(Key::Max);
    s.Bots = r.count(Key::Bots);
    s.Status = r.i64(Key::Status);
    return s;
}
// The keys a listed server has in both the REST list and the hub's payloads; the caller adds
// what only its source carries (distance from REST, continent and coordinates from the hub).
template <class Members>
Server listedServerOf(const Members& at) {
    RecordReader<Members> r{at};
    Server s = serverRecordOf(at);
    s.Location = r.text(Key::Location, kTextChars);
    s.RegionName = regionNameOrCode(r.text(Key::Region, kTextChars), s.Location);
    s.Rank = r.optI64(Key::Rank);
    return s;
}
// A server of the hub's payloads: a listed server with its continent and coordinates.
template <class Members>
Server hubServerOf(const Members& at) {
    RecordReader<Members> r{at};
    Server s = listedServerOf(at);
    s.Continent = r.text(Key::Continent, kTextChars);
    s.Latitude = r.optNumber(Key::Latitude);
    s.Longitude = r.optNumber(Key::Longitude);
    return s;
}

inline Server serverRecord(const jr::json& o) {
    return serverRecordOf(ObjectMembers{o});
}
inline Server listedServer(const jr::json& o) {
    return listedServerOf(ObjectMembers{o});
}

GameMode gameMode(const jr::json& j);
Country country(const jr::json& j);
std::vector<GameMode> gameModes(const jr::json& arr);
// countries, regions, countriesByRegion (empty dictionary when missing).
LocationsData locations(const jr::json& j);

}  // namespace kv::wire
