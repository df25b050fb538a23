// The one application object: all back-end state under one reader/writer lock, and the
// operations the page calls. The lock is held only to copy or assign fields, never across a
// network call, a window call or an event push.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/ui_types.h"
#include "directory/provider.h"
#include "platform/host.h"
#include "util/context.h"

namespace kv {

class KorvaneProvider;
class HubProvider;

// Clocks the application reads; tests replace them to check throttles and ages exactly.
struct AppClock {
    std::function<Clock::time_point()> steady = [] { return Clock::now(); };
    std::function<std::chrono::system_clock::time_point()> wall = [] {
        return std::chrono::system_clock::now();
    };
};

class App {
  public:
    // NewApp: source is the server source (REST or hub client); apiBase the configured origin.
    App(std::shared_ptr<Provider> source, std::string apiBase, AppClock clock = {});
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // ---- bound operations (the bridge exposes exactly the ones listed in bridge.cpp) ----
    UIState RefreshServers();
    UIState GetInitialState() { return buildUIState(); }
    FilterOptions RefreshFilterOptions();
    void DragWindow();
    void Minimize();
    void HideToTray();
    bool ToggleFullscreen();
    bool IsFullscreen();
    void Quit();

    // ---- window host callbacks ----
    void startup(platform::HostContext& ctx);
    void domReady(platform::HostContext& ctx);
    bool shouldPreventClose();
    void prepareQuit();
    void forceQuit();

    // ---- state and UI snapshot ----
    UIState buildUIState();
    ServerRow toServerRow(Server s);
    void emitServersUpdated();
    void mergeServers(std::vector<Server> incoming);  // caller holds mu for writing
    std::optional<double> distanceKmForServer(const Server& s);
    void resolveUserGeo(const std::string& origin);

    // ---- hub updates and filter options ----
    void startHubStream();
    void applyHubUpdate(HubUpdate u);
    void applyHubFilterOptions(const FilterMeta& meta);
    FilterOptions loadFilterOptions();

    // ---- latency scheduling ----
    void ReportVisibleServers(const std::vector<std::string>& addresses);
    static std::vector<std::string> uniqueNonEmpty(const std::vector<std::string>& addresses);
    // With mu held: the online addresses among `addresses` never measured (or, when stale ones
    // count, measured without success or 30 s or more ago).
    std::vector<std::string> filterPingTargets(const std::vector<std::string>& addresses,
                                               bool includeStale);
    void refreshStaleVisiblePings();
    void bootstrapInitialPing();
    void startPingMeasurement();
    void runPingJob(std::vector<std::string> targets, bool full);
    void startPingRefreshLoop();

    // The measuring engine (the real one unless a test puts its own in).
    using MeasureFn =
        std::function<void(const ContextPtr&, const std::vector<std::string>&, int,
                           const std::function<void(const std::string&, std::int64_t)>&)>;
    MeasureFn measureHosts;
    std::chrono::milliseconds pingRefreshPeriod{30'000};
    std::chrono::milliseconds bootstrapDelay{350};

    // The overlay mode installs these; while they are empty the window is never an overlay.
    struct OverlayHooks {
        std::function<void()> hideOverlay;
        std::function<void()> clearOverlayMode;
        std::function<void()> hideMainWindowOverlay;
    } overlayHooks;

    // ---- what tests and the entry need to see ----
    bool isStreaming() const { return streaming_ != nullptr; }
    std::vector<Server> serversCopy() const;
    platform::HostContext* hostContext() const { return ctx_.load(); }
    // Waits for the background tasks this object started (hub stream, geolocation, warm-up
    // hooks) after cancelling what can be cancelled. Called by the destructor.
    void shutdownTasks();

    // Latency bookkeeping, written by the latency scheduler and read by the rows.
    struct PingState {
        std::unordered_map<std::string, std::int64_t> results;
        std::unordered_map<std::string, bool> probeDone;
        std::unordered_map<std::string, Clock::time_point> lastAt;
    };

    mutable std::shared_mutex mu;

    // Fields guarded by mu (names as the design of the state record gives them).
    std::vector<Server> servers;
    FilterOptions filterOptions;
    std::optional<std::chrono::system_clock::time_point> lastRefresh;
    std::string lastError;
    std::string lastFilterError;
    std::optional<ContextPtr> pingCancel;
    std::optional<ContextPtr> pingLoopCancel;
    PingState ping;
    std::vector<std::string> lastVisible;
    bool pingFullRunning = false;
    bool hubWarming = false;
    std::int64_t hubLoaded = 0;
    std::int64_t hubTotal = 0;
    bool hubConnected = false;
    std::optional<ContextPtr> streamCancel;
    bool uiReady = false;
    std::optional<Clock::time_point> lastUIEmit;
    bool quitting = false;
    double userLat = 0;
    double userLon = 0;
    bool userGeoReady = false;
    bool overlayActive = false;

    const std::string apiBase;
    // Origin of the geolocation service looked up at start-up; empty skips the lookup.
    std::string geoOrigin;

  private:
    // Starts a background thread that the destructor joins.
    void spawn(std::function<void()> fn);
    std::string statusText(std::size_t rows, bool connected, bool warming, std::int64_t total,
                           std::int64_t loaded) const;
    // The row's distance given the user's position as read under the lock.
    static std::optional<double> distanceFrom(bool geoReady, double lat, double lon,
                                              const Server& s);

    std::shared_ptr<Provider> provider_;
    MetaSource* meta_ = nullptr;              // same object as provider_, when it offers it
    StreamingProvider* streaming_ = nullptr;  // same object as provider_, when it streams
    std::atomic<platform::HostContext*> ctx_{nullptr};
    std::atomic<bool> refreshing_{false};
    AppClock clock_;

    struct Task {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex tasksMu_;
    std::vector<Task> tasks_;
    bool tasksClosed_ = false;
    ContextPtr lifetime_ = Context::background();  // ends when the App shuts down
};

}  // namespace kv
