// The snapshot the page draws, and the JSON forms of every record that crosses the bridge.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/server.h"
#include "util/json_writer.h"

namespace kv {

struct FilterOptions {
    std::string APIBase;
    std::vector<GameMode> GameModes;
    LocationsData Locations;
    bool Loaded = false;
    std::string Error;
    // Whether the lists were ever filled; a list never filled is written as null.
    bool GameModesSet = false;
    bool LocationsSet = false;
};

struct ServerRow {
    std::int64_t ID = 0;
    std::string Name;
    std::string Map;
    std::string Address;
    std::string Mod;
    std::int64_t OnlinePlayers = 0;
    std::int64_t MaxPlayers = 0;
    std::int64_t Bots = 0;
    std::int64_t Ping = 0;
    std::string Location;
    std::string RegionName;
    std::string Continent;
    std::string CountryLabel;
    std::optional<double> DistanceKm;
    std::int64_t Status = 0;
    std::optional<std::int64_t> Rank;
    std::string PlayersLabel;
    std::string PingLabel;
    bool Online = false;
    bool PingProbeDone = false;
    bool PingOK = false;
};

struct UIState {
    std::vector<ServerRow> Servers;
    std::optional<kv::FilterOptions> FilterOptions;
    std::string Status;
    std::string LastRefresh;
    std::string Error;
    std::int64_t Count = 0;
    bool HubWarming = false;
    std::int64_t HubLoaded = 0;
    std::int64_t HubTotal = 0;
    bool HubConnected = false;
    bool UserGeoReady = false;
};

void writeJSON(JsonWriter& w, const GameMode& g);
void writeJSON(JsonWriter& w, const Country& c);
void writeJSON(JsonWriter& w, const LocationsData& l);
void writeJSON(JsonWriter& w, const FilterOptions& f);
void writeJSON(JsonWriter& w, const ServerRow& r);
void writeJSON(JsonWriter& w, const UIState& s);

template <class T>
std::string toJSON(const T& v) {
    JsonWriter w;
    writeJSON(w, v);
    return w.take();
}

}  // namespace kv
