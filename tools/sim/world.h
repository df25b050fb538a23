// The simulated directory: every server record, generated from a seed, and the live changes
// (ticks) that both the JSON interface and the hub publish.
//
// Each tick produces a new immutable WorldView; readers keep the view they took for as long as
// they need it (a hub transfer of 50,000 servers, a large list answer) without holding a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/json_writer.h"

namespace kvsim {

class Rng;

struct ServerRec {
    std::int64_t id = 0;
    std::string name;
    std::string map;
    std::string address;  // host:port
    std::string mod;
    std::int64_t online = 0;  // bots included
    std::int64_t maxPlayers = 0;
    std::int64_t bots = 0;
    std::string location;    // lower-case country code
    std::string regionName;  // may be empty
    std::string continent;
    double lat = 0;
    double lon = 0;
    std::int64_t status = 1;
    std::optional<std::int64_t> rank;
    std::optional<double> distanceKm;
    std::uint64_t revision = 0;  // bumps on every change; the player list follows it
    bool pinned = false;         // address came from --address-file; stays online and listed

    // Serialised once per revision: the REST list record and the hub payload.
    std::string restJson;
    std::string hubJson;

    void serialise();
};

using RecPtr = std::shared_ptr<const ServerRec>;

// The REST list record, optionally with every optional value null.
std::string restRecordJson(const ServerRec& s, bool nullOptionals);
// The detail answer: the keys of the list record that the detail view needs.
std::string detailJson(const ServerRec& s);

struct Player {
    std::string name;
    std::int64_t score = 0;
    std::string time;
    std::int64_t seconds = 0;  // what time says
};
// The players now on a server: one per human (online - bots), stable for a revision.
std::vector<Player> playersOf(const ServerRec& s, std::uint64_t seed);
std::string playersJson(const ServerRec& s, std::uint64_t seed, std::string_view error);

// "/api/gamemodes": every mode, id equal to name.
const std::string& gameModesJson();

class WorldView {
  public:
    WorldView(std::uint64_t version, std::vector<RecPtr> servers);

    std::uint64_t version() const { return version_; }
    const std::vector<RecPtr>& servers() const { return servers_; }  // ascending id

    RecPtr byAddress(std::string_view address) const;
    RecPtr byId(std::int64_t id) const;

    // {"servers":[...],"error":false,"message":""}, built once per view.
    std::shared_ptr<const std::string> listBody() const;
    // The list answer with faults applied (built per call).
    std::string listBodyWith(bool nullOptionals, bool error, std::string_view message) const;
    std::shared_ptr<const std::string> locationsBody() const;
    // The hub's "filter_options" message.
    std::shared_ptr<const std::string> filterOptionsMessage() const;
    // The hub's "batch" messages for this view cut at `size` servers each.
    std::shared_ptr<const std::vector<std::string>> batches(std::size_t size) const;
    // Country codes that have at least one server, sorted; built once per view.
    const std::vector<std::string>& countryCodes() const;

  private:
    void writeLocations(kv::JsonWriter& out) const;
    const std::string& serversArray() const;  // caller holds cacheMu_

    std::uint64_t version_;
    std::vector<RecPtr> servers_;

    mutable std::mutex cacheMu_;
    mutable std::unique_ptr<std::unordered_map<std::string, std::size_t>> addressIndex_;
    mutable std::unique_ptr<const std::vector<std::string>> countryCodes_;
    mutable std::shared_ptr<std::string> serversArray_;
    mutable std::shared_ptr<const std::string> listBody_;
    mutable std::shared_ptr<const std::string> locations_;
    mutable std::shared_ptr<const std::string> filterOptions_;
    mutable std::vector<std::pair<std::size_t, std::shared_ptr<const std::vector<std::string>>>>
        batches_;
};

struct WorldConfig {
    std::uint64_t seed = 1;
    int servers = 2000;
    double geoLat = 50.1109;
    double geoLon = 8.6821;
    // Given to the first servers, which then stay online and are never removed by a tick.
    std::vector<std::string> pinnedAddresses;
};

struct TickResult {
    std::vector<std::int64_t> upserted;
    std::vector<std::int64_t> removed;
    std::shared_ptr<const std::string> delta;  // the hub's "delta" message
    // A fresh "filter_options" message when the set of countries changed, else null.
    std::shared_ptr<const std::string> filterOptions;
    std::shared_ptr<const WorldView> view;
};

// A change a test asks for (/_sim/set): only the values given change.
struct ServerEdit {
    std::int64_t id = 0;
    std::optional<std::string> map;
    std::optional<std::int64_t> online;  // bots included
    std::optional<std::int64_t> bots;
    std::optional<std::int64_t> maxPlayers;
    std::optional<std::int64_t> status;
    bool publish = true;  // hub=0: hub sessions are not told (a hub that lags behind)
};

// The hub's "delta" message for the servers of `view` with these ids.
std::shared_ptr<const std::string> deltaMessage(const WorldView& view,
                                                const std::vector<std::int64_t>& upserted,
                                                const std::vector<std::int64_t>& removed);

class World {
  public:
    // Throws std::invalid_argument for a configuration it cannot honour.
    explicit World(WorldConfig config);

    std::shared_ptr<const WorldView> current() const;
    TickResult tick();
    // One server changed as asked, in a new view and revision (world_edit.cpp). Fails with a
    // text for an unknown id or values the server cannot hold.
    std::optional<TickResult> edit(const ServerEdit& e, std::string& why);

    std::uint64_t seed() const { return config_.seed; }
    std::uint64_t ticks() const;

    static constexpr int kMaxServers = 50000;

  private:
    std::shared_ptr<ServerRec> makeServer(Rng& rng, std::int64_t id);
    std::string nextAddress();
    void fillPlayers(Rng& rng, ServerRec& s, bool online);
    std::optional<double> distanceTo(double lat, double lon, Rng& rng) const;

    WorldConfig config_;
    mutable std::mutex mu_;
    std::shared_ptr<const WorldView> view_;
    std::uint64_t ticks_ = 0;
    std::uint64_t edits_ = 0;  // views made by edit(); a view's version counts ticks and edits
    std::int64_t nextId_ = 1;
    std::uint64_t nextAddress_ = 0;
};

// Great-circle distance in km.
double haversineKm(double lat1, double lon1, double lat2, double lon2);

}  // namespace kvsim
