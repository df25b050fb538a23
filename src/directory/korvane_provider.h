// Client of the directory service's JSON interface: the server list when there is no hub,
// the filter vocabularies, and one server's detail and players.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory/provider.h"
#include "http/http_client.h"

namespace kv {

struct APIServerDetail {
    std::int64_t ID = 0;
    std::string Name;
    std::string Map;
    std::string PublicAddress;
    std::string ServerMod;
    std::int64_t OnlinePlayers = 0;
    std::int64_t MaxPlayers = 0;
    std::int64_t Bots = 0;
    std::int64_t Status = 0;
    friend bool operator==(const APIServerDetail&, const APIServerDetail&) = default;
};

struct ServerPlayer {
    std::string Name;
    std::int64_t Score = 0;
    std::string Time;
    friend bool operator==(const ServerPlayer&, const ServerPlayer&) = default;
};

struct ServerPlayersResponse {
    std::int64_t ServerID = 0;
    std::int64_t TotalPlayers = 0;
    std::vector<ServerPlayer> Players;
    bool PlayersPresent = false;  // the answer carried a players array (not missing or null)
    std::string Type;
    bool Cache = false;
    std::string Error;
};

// A players answer and its failure can come together.
struct PlayersResult {
    ServerPlayersResponse response;
    std::optional<kv::Error> error;
};

struct FilterMetaResult {
    FilterMeta meta;
    std::optional<kv::Error> error;
};

inline constexpr std::chrono::seconds kRestTimeout{15};

class KorvaneProvider : public Provider, public MetaSource {
  public:
    explicit KorvaneProvider(std::string baseURL, std::shared_ptr<HttpClient> client = nullptr);

    std::string BaseURL;
    // When absent, each request runs on a client with the 15-second overall time-out.
    std::shared_ptr<HttpClient> HTTPClient;
    // Where records skipped from a list are reported, one line per answer (the crash log).
    std::function<void(const std::string&)> Log;

    Result<std::vector<Server>> Fetch(const ContextPtr& ctx) override;
    Result<std::vector<GameMode>> FetchGameModes(const ContextPtr& ctx) override;
    Result<LocationsData> FetchLocations(const ContextPtr& ctx) override;
    std::string RestBaseURL() const override { return BaseURL; }
    FilterMetaResult FetchFilterMeta(const ContextPtr& ctx);
    Result<APIServerDetail> FetchServer(const ContextPtr& ctx, const std::string& address);
    PlayersResult FetchServerPlayers(const ContextPtr& ctx, const std::string& address);
    std::string ServerPageURL(const std::string& address) const;

    // The absolute, normalised URL of an API path.
    Result<std::string> apiURL(const std::string& path) const;

  private:
    // GET and parse one JSON value; the caller decodes it.
    template <class T, class Decode, class Limits>
    Result<T> getJSON(const ContextPtr& ctx, const std::string& path, const Limits& limits,
                      Decode decode);
};

// The servers of a /api/servers body, as Fetch decodes them; skipped records are reported to log.
Result<std::vector<Server>> DecodeServerList(std::string_view body,
                                             const std::function<void(const std::string&)>& log);

// The address as one URL path segment, colons kept literal.
std::string AddressInPath(std::string_view address);

}  // namespace kv
