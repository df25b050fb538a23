// The records every part of the back end passes around; copied by value between threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kv {

// More players than any game server holds: counts are cut to this at decode, and a list of
// players longer than it is refused.
inline constexpr std::int64_t kMaxPlayersPerServer = 1000;

struct Server {
    std::int64_t ID = 0;
    std::string Name;
    std::string Map;
    std::string Address;  // host:port as the directory gives it; key of latency bookkeeping
    std::string Mod;
    std::int64_t OnlinePlayers = 0;  // bots included
    std::int64_t MaxPlayers = 0;
    std::int64_t Bots = 0;
    std::int64_t Ping = 0;  // measured latency in ms; below 2 means no valid measurement
    std::string Location;
    std::string RegionName;
    std::string Continent;
    std::optional<double> Latitude;
    std::optional<double> Longitude;
    std::optional<double> DistanceKm;
    std::int64_t Status = 0;  // 1 = online
    std::optional<std::int64_t> Rank;

    bool IsOnline() const { return Status == 1; }
    std::string PingLabel() const;
    std::string PlayersLabel() const;

    friend bool operator==(const Server&, const Server&) = default;
};

// Players that are not bots: online minus bots, counts taken within 0…kMaxPlayersPerServer.
std::int64_t humanPlayers(std::int64_t online, std::int64_t bots);

// Latency label for a status and a latency: "—" unless online with at least 2 ms.
std::string pingLabelFor(std::int64_t status, std::int64_t ping);

struct GameMode {
    std::string ID;
    std::string Name;
    friend bool operator==(const GameMode&, const GameMode&) = default;
};

struct Country {
    std::string Code;
    std::string Name;
    std::int64_t Count = 0;
    friend bool operator==(const Country&, const Country&) = default;
};

struct LocationsData {
    std::vector<Country> Countries;
    std::vector<std::string> Regions;
    // Ordered by region name so that every writer produces the same bytes for the same data.
    std::map<std::string, std::vector<Country>> CountriesByRegion;
    friend bool operator==(const LocationsData&, const LocationsData&) = default;
};

struct FilterMeta {
    std::vector<GameMode> GameModes;
    LocationsData Locations;
    friend bool operator==(const FilterMeta&, const FilterMeta&) = default;
};

// RegionName as the directory clients fill it: the given name, else the code in upper case.
std::string regionNameOrCode(const std::string& regionName, const std::string& location);

}  // namespace kv
