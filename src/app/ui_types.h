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

    bool operator==(const ServerRow&) const = default;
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
    bool UserGeoFailed = false;
    // Which state the page holds after taking this one (ui_delta.h); 0 for a state that is not
    // handed to the page, and then left out of the JSON.
    std::uint64_t Version = 0;
};

struct APIServerDetail;

struct ServerDetailPlayer {
    std::string Name;
    std::int64_t Score = 0;
    std::string Time;
};

// One server as the detail dialog shows it: the list's values, a link to its page on the
// directory's site and the players now on it.
struct ServerDetailView {
    std::int64_t ID = 0;
    std::string Name;
    std::string Address;
    std::string Mod;
    std::string Map;
    std::string PlayersLabel;
    std::int64_t OnlinePlayers = 0;
    std::int64_t MaxPlayers = 0;
    std::int64_t Bots = 0;
    std::string PingLabel;
    std::int64_t Ping = 0;
    bool Online = false;
    std::string PageURL;
    std::optional<std::vector<ServerDetailPlayer>> Players;  // absent exactly when PlayersError
    std::string PlayersError;
    // Set when the directory's answer about the server was not used (it named another server).
    std::string ServerError;
    // Whether the values above are known (the list holds the server, or the directory answered
    // for it); a server that left the list has only its address, and the page keeps what it knew.
    bool Listed = false;
    // A refresh also asks the server itself (the game's query protocol): where it answered,
    // map, counts and players are its own, live, and Live is set; else they are the directory's.
    bool Live = false;
    // The server's rules (name, value) where it answered for them.
    std::optional<std::vector<std::pair<std::string, std::string>>> Rules;

    // Takes the directory's current values; address and latency stay.
    void applyRemoteServer(const APIServerDetail& d);
};

// The values the list held for a server when a refresh started.
struct ServerDetailSnapshot {
    std::int64_t Ping = 0;
    std::string PingLabel;
    std::string PlayersLabel;
    std::int64_t OnlinePlayers = 0;
    std::int64_t MaxPlayers = 0;
    std::int64_t Bots = 0;
    std::string Map;
    std::string Mod;
    bool Online = false;
};

struct ServerDetailChanges {
    std::optional<std::int64_t> PingDelta;
    std::optional<std::int64_t> OnlinePlayersDelta;  // human players
    bool MapChanged = false;
    bool ModChanged = false;
    bool OnlineChanged = false;
};

struct ServerDetailRefreshView : ServerDetailView {
    ServerDetailSnapshot Previous;
    ServerDetailChanges Changes;
};

// What changed between the list's values and a refreshed detail.
ServerDetailChanges detailChanges(const ServerDetailSnapshot& previous,
                                  const ServerDetailView& now);

void writeJSON(JsonWriter& w, const GameMode& g);
void writeJSON(JsonWriter& w, const Country& c);
void writeJSON(JsonWriter& w, const LocationsData& l);
void writeJSON(JsonWriter& w, const FilterOptions& f);
void writeJSON(JsonWriter& w, const ServerRow& r);
// The fields of `now` that differ from `before`, with its address (the page's key): what the
// page merges into the row it holds.
void appendPatchJSON(std::string& out, const ServerRow& before, const ServerRow& now);
void writeJSON(JsonWriter& w, const UIState& s);
// Every field of a state but its rows and filter choices (status, hub progress, version), which
// a whole state and a delta both carry.
void writeStateFields(JsonWriter& w, const UIState& s);
void writeJSON(JsonWriter& w, const ServerDetailView& v);
void writeJSON(JsonWriter& w, const ServerDetailRefreshView& v);

template <class T>
std::string toJSON(const T& v) {
    JsonWriter w;
    writeJSON(w, v);
    return w.take();
}

}  // namespace kv
