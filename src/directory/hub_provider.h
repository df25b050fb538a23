// Client of the hub's stream: keeps a live copy of the directory's list and the filter choices,
// hands every change to one subscriber, and reconnects by itself with a growing delay. What the
// messages say is decoded in hub_protocol.h; the socket is a WebSocketConnection.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "directory/hub_protocol.h"
#include "directory/provider.h"

namespace kv {

class WebSocketConnection;

struct HubStatus {
    bool warming = false;
    std::int64_t loaded = 0;
    std::int64_t total = 0;
    bool connected = false;
    std::string lastError;
};

// Largest hub message read. The biggest the directory sends is a batch of 500 servers (about
// 0.2 MB) or a delta of a busy tick on 50,000 servers (about 0.6 MB); 8 MiB leaves room for ten
// times that and still bounds what one message costs to read and decode.
inline constexpr std::size_t kHubMaxMessageBytes = 8u << 20;
// A hub silent for half of this gets a ping; silent for all of it (its pong included), it is
// taken for dead and the session reconnects. Ticks come every second or so and a pong within
// 20 s allows for a loaded hub; a minute of frozen list was what users noticed.
inline constexpr std::chrono::seconds kHubIdleTimeout{40};
// After the upgrade and hello, the hub's first message (its welcome) must come within this. A
// hub that answers pings but says nothing is alive to the idle time-out and would leave
// "Connecting to hub…" up for good. An honest hub answers hello at once; 20 s is twice what
// the whole dial may take and the same allowance a loaded hub gets for a pong.
inline constexpr std::chrono::seconds kHubFirstMessageTimeout{20};
// A refresh asked for while the connection's first transfer is under way, or this soon after it
// completed, would only send the same list again.
inline constexpr std::chrono::seconds kResyncQuietAfterTransfer{5};

class HubProvider : public StreamingProvider, public MetaSource {
  public:
    HubProvider(std::string hubURL, std::string apiKey, std::shared_ptr<MetaSource> meta);
    ~HubProvider() override;

    const std::string HubURL;
    const std::string APIKey;
    // The REST client of the same directory; never called here, the application reads its
    // base URL through it.
    const std::shared_ptr<MetaSource> Meta;

    Result<std::vector<Server>> Fetch(const ContextPtr& ctx) override;
    Result<std::vector<GameMode>> FetchGameModes(const ContextPtr& ctx) override;
    Result<LocationsData> FetchLocations(const ContextPtr& ctx) override;
    std::string RestBaseURL() const override { return Meta ? Meta->RestBaseURL() : ""; }
    std::optional<FilterMeta> CachedFilterMeta() const override;
    bool FiltersReady() const;
    HubStatus Status() const;
    std::string HubURLString() const override { return HubURL; }
    void Resync() override;
    void Subscribe(const ContextPtr& ctx, UpdateFn onUpdate) override;

    // What one message does: the update to deliver (if any) and whether the session ends.
    struct Handled {
        std::optional<HubUpdate> update;
        std::optional<kv::Error> end;
    };
    Handled handleMessage(std::string_view text);

    // Waits between connection attempts; tests replace it to record the delays.
    std::function<void(const ContextPtr&, std::chrono::seconds)> sleepFn;
    // Name lookup, connect, TLS and the upgrade together; also the closing handshake's limit.
    std::chrono::milliseconds handshakeTimeout{10'000};
    std::size_t maxMessageBytes = kHubMaxMessageBytes;
    std::chrono::steady_clock::duration idleTimeout = kHubIdleTimeout;
    std::chrono::steady_clock::duration firstMessageTimeout = kHubFirstMessageTimeout;
    std::chrono::steady_clock::duration resyncQuiet = kResyncQuietAfterTransfer;
    // The most servers the list holds; a server past it is refused, and the update's Error says
    // how many were (until the next transfer starts).
    std::size_t maxServers = kMaxListServers;
    // Where records skipped from a message are reported, one line per message (the crash log).
    std::function<void(const std::string&)> logFn;

  private:
    kv::Error runSession(const ContextPtr& ctx, const UpdateFn& onUpdate);
    // Applies one decoded message to the list and says what follows from it.
    Handled apply(HubMessage msg);
    HubUpdate snapshotUpdate() const;  // takes mu_ for reading
    HubUpdate statsUpdate(std::vector<Server> batch) const;
    // The current list: every value of byID_, in its iteration order (with mu_ held). Built
    // only when someone asks, not after every message, so the warm-up copies the list once.
    std::vector<Server> listLocked() const;
    // The connection and warm-up fields of an update, without servers; mu_ held.
    HubUpdate progressLocked() const;
    // Adds or replaces one server unless that would take the list past maxServers (false);
    // mu_ held.
    bool upsertLocked(Server s);

    mutable std::shared_mutex mu_;
    std::unordered_map<std::int64_t, Server> byID_;
    FilterMeta filterMeta_;
    bool filtersLoaded_ = false;
    bool warming_ = false;
    // A transfer has completed since the last welcome: the list is the hub's whole list.
    bool complete_ = false;
    // The first transfer of the current connection: under way, or when it completed.
    bool firstTransfer_ = false;
    std::optional<std::chrono::steady_clock::time_point> firstTransferDone_;
    std::int64_t loaded_ = 0;
    std::int64_t total_ = 0;
    std::string lastError_;
    // Servers refused since the last welcome because the list was full.
    std::size_t refused_ = 0;
    bool connected_ = false;

    std::mutex connMu_;
    std::shared_ptr<WebSocketConnection> conn_;
};

}  // namespace kv
