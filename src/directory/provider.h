// The three interfaces of a server source. The REST client offers Provider and MetaSource; the
// hub client offers all three. The application treats its source as streaming exactly when it
// offers StreamingProvider.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/server.h"
#include "util/context.h"
#include "util/error.h"

namespace kv {

// The most servers a list holds, from either source: twice the largest directory (50,000). A
// list answer or hub message with more fails as a whole; a hub whose deltas would grow its list
// past it has the new servers refused (see HubProvider).
inline constexpr std::size_t kMaxListServers = 100'000;

class Provider {
  public:
    virtual ~Provider() = default;
    virtual Result<std::vector<Server>> Fetch(const ContextPtr& ctx) = 0;
};

class MetaSource {
  public:
    virtual ~MetaSource() = default;
    virtual Result<std::vector<GameMode>> FetchGameModes(const ContextPtr& ctx) = 0;
    // On failure the locations are empty.
    virtual Result<LocationsData> FetchLocations(const ContextPtr& ctx) = 0;
    // The base URL of the directory's REST interface behind this source; empty when unknown.
    virtual std::string RestBaseURL() const { return {}; }
};

// What the hub client hands to its subscriber: a snapshot, a status or a filter update.
struct HubUpdate {
    std::vector<Server> Servers;
    // Servers is the hub's whole list (a transfer has completed): the receiver replaces its own
    // list with it rather than merging, so servers the hub removed leave.
    bool Complete = false;
    // A change to the hub's whole list (a tick after a completed transfer): Servers are the
    // servers added or changed, merged by id, and the servers with the ids in Removed leave.
    // A tick of a few hundred servers then costs its size, not a copy of the whole list.
    bool Delta = false;
    std::vector<std::int64_t> Removed;
    bool StatsOnly = false;
    bool FiltersOnly = false;
    std::optional<kv::FilterMeta> FilterMeta;
    bool Warming = false;
    std::int64_t Loaded = 0;
    std::int64_t Total = 0;
    bool Connected = false;
    std::string Error;
};

class StreamingProvider : public Provider {
  public:
    using UpdateFn = std::function<void(HubUpdate)>;
    virtual std::string HubURLString() const = 0;
    virtual void Resync() = 0;
    // Runs the hub sessions, reconnecting, until ctx ends; blocks the calling thread.
    virtual void Subscribe(const ContextPtr& ctx, UpdateFn onUpdate) = 0;
    // The filter choices the stream has sent, without a network call; none until it sent them.
    virtual std::optional<FilterMeta> CachedFilterMeta() const { return std::nullopt; }
};

}  // namespace kv
