// The one application object: all back-end state under one reader/writer lock, and the
// operations the page calls. The lock is held only to read or assign the state, never across a
// network call, a window call or an event push.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/ui_types.h"
#include "directory/provider.h"
#include "platform/host.h"
#include "platform/hotkey.h"
#include "util/context.h"

namespace kvtest {
class AppPeer;
}

namespace kv {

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
    void ReportVisibleServers(const std::vector<std::string>& addresses);
    AppSettings GetSettings();
    // Validates, stores and applies; the first failing step's error is returned. A failed
    // hotkey grab is returned too, with the new settings kept.
    Status SaveSettings(AppSettings s);
    void OpenSettings();
    Status SetOverlayHotkeySuspended(bool suspended);

    // ---- window host callbacks ----
    void startup(platform::HostContext& ctx);
    void domReady(platform::HostContext& ctx);
    bool shouldPreventClose();
    void prepareQuit();
    void forceQuit();
    // Asks for the main window to be shown.
    void requestShowMainWindow();
    // Pushes "open-settings" with the current settings to the page.
    void openSettings();

    // ---- snapshot, hub updates, latency runs ----
    UIState buildUIState();
    void emitServersUpdated();
    void resolveUserGeo(const std::string& origin);
    void applyHubUpdate(HubUpdate u);
    void refreshStaleVisiblePings();
    void startPingMeasurement();
    void startPingRefreshLoop();

    // ---- settings made before start-up ----
    // The measuring engine (the real one unless a test puts its own in).
    using MeasureFn =
        std::function<void(const ContextPtr&, const std::vector<std::string>&, int,
                           const std::function<void(const std::string&, std::int64_t)>&)>;
    void setMeasureHosts(MeasureFn fn) { measureHosts_ = std::move(fn); }
    void setPingRefreshPeriod(std::chrono::milliseconds d) { pingRefreshPeriod_ = d; }
    void setBootstrapDelay(std::chrono::milliseconds d) { bootstrapDelay_ = d; }
    // Origin of the geolocation service looked up at start-up; empty skips the lookup.
    void setGeoOrigin(std::string origin) { geoOrigin_ = std::move(origin); }
    // The overlay mode installs these; while they are empty the window is never an overlay.
    struct OverlayHooks {
        std::function<void()> hideOverlay;
        std::function<void()> clearOverlayMode;
        std::function<void()> hideMainWindowOverlay;
        std::function<bool()> isOverlayPresented;
    };
    void setOverlayHooks(OverlayHooks hooks) { overlayHooks_ = std::move(hooks); }
    // Puts the window back from its overlay placement before it is shown as the normal window.
    void setPrepareMainWindowFromOverlay(std::function<void()> fn) {
        prepareMainWindowFromOverlay_ = std::move(fn);
    }
    // Overlay mode's flag (under the state lock).
    void setOverlayActive(bool on);
    // What a press of the overlay hotkey does (on the listener's thread). Unset: nothing.
    void setHotkeyPressed(std::function<void(std::uint32_t time)> fn) {
        hotkeyPressed_ = std::move(fn);
    }
    // The global hotkey's listener; startup starts the platform's own unless one is set.
    using HotkeyStarter =
        std::function<std::unique_ptr<platform::HotkeyListener>(platform::HotkeyListener::Hooks)>;
    void setHotkeyStarter(HotkeyStarter fn) { hotkeyStarter_ = std::move(fn); }

    // ---- what tests and the entry need to see ----
    bool isStreaming() const { return streaming_ != nullptr; }
    std::vector<Server> serversCopy() const;
    platform::HostContext* hostContext() const { return ctx_.load(); }
    // Waits for the background tasks this object started (hub stream, geolocation, warm-up
    // hooks) after cancelling what can be cancelled. Called by the destructor.
    void shutdownTasks();

  private:
    void startGlobalHotkeys();
    // Grabs the hotkey again from the current settings; waits for the listener's answer.
    Status reloadHotkeys();
    Result<std::optional<platform::HotkeyChord>> wantedHotkey();

    // Tests and benchmarks set up and inspect the state through this peer only.
    friend class kvtest::AppPeer;

    void startHubStream();
    void applyHubFilterOptions(const FilterMeta& meta);
    FilterOptions loadFilterOptions();
    void bootstrapInitialPing();
    void runPingJob(std::vector<std::string> targets, bool full);
    // Starts a background thread that the destructor joins.
    void spawn(std::function<void()> fn);

    mutable std::shared_mutex mu_;
    AppState st_;  // guarded by mu_

    const std::string apiBase_;
    std::string geoOrigin_;
    MeasureFn measureHosts_;
    std::chrono::milliseconds pingRefreshPeriod_{30'000};
    std::chrono::milliseconds bootstrapDelay_{350};
    OverlayHooks overlayHooks_;
    std::function<void(std::uint32_t)> hotkeyPressed_;
    std::function<void()> prepareMainWindowFromOverlay_;
    HotkeyStarter hotkeyStarter_;
    // Set once by startup; lives as long as the process (its thread never ends).
    std::atomic<platform::HotkeyListener*> hotkeys_{nullptr};
    std::once_flag hotkeysStarted_;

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
