#include "app/app.h"

#include <unordered_map>

#include "core/crashlog.h"
#include "geo/geo.h"
#include "ping/ping.h"

namespace kv {

App::App(std::shared_ptr<Provider> source, std::string apiBase_, AppClock clock)
    : measureHosts(ping::MeasureHosts),
      apiBase(std::move(apiBase_)),
      provider_(std::move(source)),
      clock_(std::move(clock)) {
    meta_ = dynamic_cast<MetaSource*>(provider_.get());
    streaming_ = dynamic_cast<StreamingProvider*>(provider_.get());
}

App::~App() {
    shutdownTasks();
}

void App::spawn(std::function<void()> fn) {
    std::lock_guard lk(tasksMu_);
    if (tasksClosed_) return;
    // Reap the tasks that have finished, so short jobs do not pile up for the process's life.
    std::erase_if(tasks_, [](Task& t) {
        if (!t.done->load()) return false;
        t.thread.join();
        return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                              struct Mark {
                                  std::atomic<bool>& d;
                                  ~Mark() { d.store(true); }
                              } mark{*done};
                              fn();
                          }),
                          done});
}

void App::shutdownTasks() {
    std::vector<Task> tasks;
    {
        std::lock_guard lk(tasksMu_);
        tasksClosed_ = true;
        tasks.swap(tasks_);
    }
    lifetime_->cancel();
    for (auto& t : tasks)
        if (t.thread.joinable()) t.thread.join();
}

std::vector<Server> App::serversCopy() const {
    std::shared_lock lk(mu);
    return servers;
}

// ---------------------------------------------------------------------------------------------
// Refresh and merge

UIState App::RefreshServers() {
    if (streaming_) {
        streaming_->Resync();
        return buildUIState();
    }
    bool expected = false;
    if (!refreshing_.compare_exchange_strong(expected, true)) return buildUIState();
    struct Clear {
        std::atomic<bool>& flag;
        ~Clear() { flag.store(false); }
    } clear{refreshing_};

    auto ctx = Context::withTimeout(lifetime_, std::chrono::seconds(20));
    auto fetched = provider_->Fetch(ctx);
    {
        std::unique_lock lk(mu);
        lastRefresh = clock_.wall();
        if (!fetched) {
            lastError = fetched.error().text();
        } else {
            lastError.clear();
            servers = std::move(*fetched);
            ping = PingState{};
        }
    }
    UIState state = buildUIState();
    emitServersUpdated();
    return state;
}

void App::mergeServers(std::vector<Server> incoming) {
    if (incoming.empty()) return;
    std::unordered_map<std::int64_t, std::size_t> index;
    index.reserve(servers.size() + incoming.size());
    std::vector<Server> merged;
    merged.reserve(servers.size() + incoming.size());
    auto put = [&](Server&& s) {
        auto [it, fresh] = index.try_emplace(s.ID, merged.size());
        if (fresh)
            merged.push_back(std::move(s));
        else
            merged[it->second] = std::move(s);
    };
    for (auto& s : servers)
        put(std::move(s));
    for (auto& s : incoming) {
        auto it = ping.results.find(s.Address);
        if (it != ping.results.end() && it->second >= 2) s.Ping = it->second;
        put(std::move(s));
    }
    servers = std::move(merged);
}

// ---------------------------------------------------------------------------------------------
// UI state

std::string App::statusText(std::size_t rows, bool connected, bool warming, std::int64_t total,
                            std::int64_t loaded) const {
    if (!streaming_) return rows > 0 ? "Connected" : "Ready \u2014 no servers loaded.";
    if (!connected) return "Connecting to hub\u2026";
    if (!warming) return rows > 0 ? "Connected to hub" : "Connected to hub \u2014 waiting for data";
    if (total > 0)
        return "Loading servers " + std::to_string(loaded) + " / " + std::to_string(total);
    return "Connecting to hub\u2026";
}

UIState App::buildUIState() {
    std::vector<Server> copy;
    std::optional<std::chrono::system_clock::time_point> refreshed;
    UIState st;
    {
        std::shared_lock lk(mu);
        copy = servers;
        refreshed = lastRefresh;
        st.Error = lastError;
    }
    st.Servers.reserve(copy.size());
    for (auto& s : copy)
        st.Servers.push_back(toServerRow(std::move(s)));
    FilterOptions opts;
    {
        std::shared_lock lk(mu);
        opts = filterOptions;
        st.HubWarming = hubWarming;
        st.HubLoaded = hubLoaded;
        st.HubTotal = hubTotal;
        st.HubConnected = hubConnected;
        st.UserGeoReady = userGeoReady;
    }
    st.Status =
        statusText(st.Servers.size(), st.HubConnected, st.HubWarming, st.HubTotal, st.HubLoaded);
    if (refreshed) {
        st.Status += " \u00B7 " + clockLocal(*refreshed);
        st.LastRefresh = rfc3339Local(*refreshed);
    }
    if (opts.Loaded) st.FilterOptions = std::move(opts);
    st.Count = static_cast<std::int64_t>(st.Servers.size());
    return st;
}

ServerRow App::toServerRow(Server s) {
    // One read lock per row for everything the row needs from the state: its latency
    // bookkeeping and the user's position.
    std::int64_t measured = 0;
    bool probed = false;
    double lat, lon;
    bool geoReady;
    {
        std::shared_lock lk(mu);
        if (auto it = ping.results.find(s.Address); it != ping.results.end()) measured = it->second;
        if (auto it = ping.probeDone.find(s.Address); it != ping.probeDone.end())
            probed = it->second;
        lat = userLat;
        lon = userLon;
        geoReady = userGeoReady;
    }
    if (measured >= 2)
        s.Ping = measured;
    else if (probed)
        s.Ping = 0;

    ServerRow r;
    r.DistanceKm = distanceFrom(geoReady, lat, lon, s);
    r.PlayersLabel = s.PlayersLabel();
    r.PingLabel = s.PingLabel();
    r.ID = s.ID;
    r.Name = std::move(s.Name);
    r.Map = std::move(s.Map);
    r.Address = std::move(s.Address);
    r.Mod = std::move(s.Mod);
    r.OnlinePlayers = s.OnlinePlayers;
    r.MaxPlayers = s.MaxPlayers;
    r.Bots = s.Bots;
    r.Ping = s.Ping;
    r.Location = std::move(s.Location);
    r.CountryLabel = s.RegionName;
    r.RegionName = std::move(s.RegionName);
    r.Continent = std::move(s.Continent);
    r.Status = s.Status;
    r.Rank = s.Rank;
    r.Online = s.Status == 1;
    r.PingProbeDone = probed;
    r.PingOK = measured >= 2;
    return r;
}

void App::emitServersUpdated() {
    platform::HostContext* ctx = ctx_.load();
    if (!ctx) return;
    {
        std::shared_lock lk(mu);
        if (!uiReady) return;
    }
    ctx->emit("servers-updated", toJSON(buildUIState()));
}

// ---------------------------------------------------------------------------------------------
// Location

std::optional<double> App::distanceKmForServer(const Server& s) {
    double lat, lon;
    bool ready;
    {
        std::shared_lock lk(mu);
        lat = userLat;
        lon = userLon;
        ready = userGeoReady;
    }
    return distanceFrom(ready, lat, lon, s);
}

std::optional<double> App::distanceFrom(bool geoReady, double lat, double lon, const Server& s) {
    if (!geoReady || !s.Latitude || !s.Longitude) return s.DistanceKm;
    if (auto d = geo::DistanceKm(lat, lon, *s.Latitude, *s.Longitude)) return d;
    return s.DistanceKm;
}

void App::resolveUserGeo(const std::string& origin) {
    try {
        auto pos = geo::LookupUserCoordinates(origin);
        if (!pos) return;
        {
            std::unique_lock lk(mu);
            userLat = pos->lat;
            userLon = pos->lon;
            userGeoReady = true;
        }
        emitServersUpdated();
    } catch (const std::exception& e) {
        logCrash(std::string("user geo panic: ") + e.what());
    } catch (...) {
        logCrash("user geo panic: unknown failure");
    }
}

}  // namespace kv
