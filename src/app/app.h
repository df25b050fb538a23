// The one application object: all back-end state under one reader/writer lock, and the
// operations the page calls (the window's own are the WindowController's). The lock is held only
// to read or assign the state, never across a network call, a window call or an event push.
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
#include <string_view>
#include <thread>
#include <vector>

#include "app/address_servers.h"
#include "app/app_for_window.h"
#include "app/app_state.h"
#include "app/connect_link.h"
#include "app/page_pusher.h"
#include "app/seat_watch.h"
#include "app/ui_delta.h"
#include "app/ui_types.h"
#include "directory/korvane_provider.h"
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

class App : public AppForWindow {
  public:
    // source is the server source (REST or hub client); apiBase the configured origin.
    App(std::shared_ptr<Provider> source, std::string apiBase, AppClock clock = {});
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // ---- bound operations (the bridge exposes exactly the ones listed in bridge.cpp) ----
    UIState RefreshServers();
    // The whole state with its version. pageTakesDeltas: the page applies the delta form of
    // "servers-updated" (the page says so as soon as its script runs, which may be before the
    // host reports its load; a later call without it takes nothing back).
    UIState GetInitialState(bool pageTakesDeltas = false);
    FilterOptions RefreshFilterOptions();
    void ReportVisibleServers(const std::vector<std::string>& addresses);
    ServerDetailView GetServerDetail(const std::string& address);
    ServerDetailRefreshView RefreshServerDetail(const std::string& address);
    // Favourites the directory does not list, asked over the game's query protocol (info, one
    // deadline for all), in the order given; each address checked and written as a favourite
    // is kept (address_servers.h). Fails for more than kMaxAddressQueries addresses, and while
    // the window is off screen (nothing is asked then).
    Result<std::vector<AddressServer>> QueryServersByAddress(
        const std::vector<std::string>& addresses);
    // The latencies measured of an address in this session, summarised.
    LatencySummary GetLatencyHistory(const std::string& address);
    // Waits for a slot on a full server of the list and joins when one frees (one wait at a
    // time: a new one ends the old); the "seat-wait" event tells the page how it goes. Answers
    // the "waiting" event's payload.
    Result<std::string> WaitForSlot(const std::string& address);
    void CancelSeatWait();
    Status Connect(const std::string& address) { return ConnectServer(0, address); }
    Status ConnectServer(std::int64_t id, const std::string& address);
    Status OpenURL(const std::string& url);
    AppSettings GetSettings() override;
    // Validates, stores and applies; the first failing step's error is returned. A failed
    // hotkey grab is returned too, with the new settings kept.
    Status SaveSettings(AppSettings s);
    Status SetOverlayHotkeySuspended(bool suspended);

    // ---- window host callbacks ----
    void startup(platform::HostContext& ctx);
    void domReady(platform::HostContext& ctx);
    bool shouldPreventClose() override;
    void prepareQuit() override;
    // The window came on screen or left it (hidden in the tray, minimised): while it is off
    // screen the list is not pushed and visible rows are not measured again. The first push
    // after it comes on screen is marked "shown" (and sent even when nothing changed).
    void windowVisibilityChanged(bool visible);
    // Every show calls this before the window maps: the page gets the newest state first, so
    // the first frame shown is current. Waits for the page a short while at most.
    void beforeShow() override;

    // ---- snapshot, hub updates, latency runs ----
    UIState buildUIState();
    // Asks for a "servers-updated" push of the current state; the pacing decides when.
    void emitServersUpdated();
    void resolveUserGeo(const std::string& origin);
    void noteUserGeoFailed();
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
    // One host measured at once for the detail's refresh (the real engine unless a test scripts
    // the latencies).
    using MeasureAddressFn = std::function<Result<std::int64_t>(const std::string&)>;
    void setMeasureAddress(MeasureAddressFn fn) { measureAddress_ = std::move(fn); }
    // Covers both directory requests of one detail.
    void setDetailDeadline(std::chrono::milliseconds d) { detailDeadline_ = d; }
    // Name lookup of a join: host, port and the time it may take; the system's unless a test
    // puts its own in.
    void setResolver(ResolveFn fn) { resolve_ = std::move(fn); }
    void setJoinLookupLimit(std::chrono::milliseconds d) { joinLookupLimit_ = d; }
    // The query of favourites by address: how long a name's look-up and the answers may take.
    void setAddressQueryTiming(std::chrono::milliseconds lookup, std::chrono::milliseconds answer) {
        addressLookupLimit_ = lookup;
        addressQueryDeadline_ = answer;
    }
    // Hands a checked link to the system (GIO on Linux unless a test records instead).
    using OpenLinkFn = std::function<Status(const std::string&)>;
    void setLinkOpener(OpenLinkFn fn) { openLink_ = std::move(fn); }
    // Desktop notifications (the freedesktop service unless a test sets its own).
    using NotifyFn = std::function<Status(const std::string& summary, const std::string& body)>;
    void setNotifier(NotifyFn fn) { notify_ = std::move(fn); }
    void setSeatTiming(std::chrono::milliseconds hubCheck, std::chrono::milliseconds restCheck,
                       std::chrono::milliseconds limit) {
        seatCheckHub_ = hubCheck;
        seatCheckRest_ = restCheck;
        seatWaitLimit_ = limit;
    }
    void setPingRefreshPeriod(std::chrono::milliseconds d) { pingRefreshPeriod_ = d; }
    void setBootstrapDelay(std::chrono::milliseconds d) { bootstrapDelay_ = d; }
    // The least time between two pushes of the list (250 ms unless a test wants every change
    // pushed at once).
    void setPushGap(std::chrono::milliseconds d) { pusher_->setGap(d); }
    // Origin of the geolocation service looked up at start-up; empty skips the lookup.
    void setGeoOrigin(std::string origin) { geoOrigin_ = std::move(origin); }
    // What a press of the overlay hotkey does (on the listener's thread): in the program, the
    // window controller's onHotkeyPressed. Set before startup; unset, a press does nothing.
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
    // Waits for the background tasks this object started (hub stream, geolocation, warm-up
    // hooks) after cancelling what can be cancelled. Called by the destructor.
    void shutdownTasks();

  private:
    void startGlobalHotkeys();
    // Grabs the hotkey again from the current settings; waits for the listener's answer.
    Status reloadHotkeys();
    // Whether an enabled hotkey could be grabbed now (success when there is nothing to try or
    // no listener yet, whose reload then says so).
    Status checkHotkey(const OverlayHotkeySettings& h);
    Result<std::optional<platform::HotkeyChord>> wantedHotkey();

    // Tests and benchmarks set up and inspect the state through this peer only.
    friend class kvtest::AppPeer;

    void startHubStream();
    void applyHubFilterOptions(const FilterMeta& meta);
    FilterOptions loadFilterOptions();
    void bootstrapInitialPing();
    void runPingJob(std::vector<std::string> targets, bool full);
    ServerDetailView buildServerDetail(const std::string& address, bool refresh);
    ServerDetailSnapshot snapshotForAddress(const std::string& address);
    void mergeRemoteServer(const std::string& address, std::int64_t ping,
                           const APIServerDetail& detail);
    Status connectToServer(const std::string& address);
    // The seat wait (seat_watch.cpp): the watcher's loop, taking the wait out of the state
    // (id 0: whichever runs), ending it with its text, event and notification.
    void watchSeat(SeatWait w);
    void refreshWatchedServer(const SeatWait& w);
    std::optional<SeatWait> takeSeatWait(std::uint64_t id);
    void endSeatWait(const SeatWait& w, SeatEnd end);
    void seatJoinElsewhere(const std::string& address);
    void emitSeat(const std::string& payload);
    // Starts a background thread that the destructor joins.
    void spawn(std::function<void()> fn);
    // The pusher's send hook: builds the state and hands it to the host.
    bool sendState(std::function<void()> delivered);
    void runPushTimer();

    mutable std::shared_mutex mu_;
    AppState st_;  // guarded by mu_

    const std::string apiBase_;
    std::string geoOrigin_;
    MeasureFn measureHosts_;
    MeasureAddressFn measureAddress_;
    std::chrono::milliseconds detailDeadline_{12'000};
    ResolveFn resolve_;
    std::chrono::milliseconds joinLookupLimit_{5'000};
    std::chrono::milliseconds addressLookupLimit_{2'000};
    std::chrono::milliseconds addressQueryDeadline_{1'500};
    OpenLinkFn openLink_;
    NotifyFn notify_;
    Clock::duration seatCheckHub_ = kSeatCheckHub;
    Clock::duration seatCheckRest_ = kSeatCheckRest;
    Clock::duration seatWaitLimit_ = kSeatWaitLimit;
    std::uint64_t seatSeq_ = 0;  // guarded by mu_
    std::chrono::milliseconds pingRefreshPeriod_{30'000};
    std::chrono::milliseconds bootstrapDelay_{350};
    std::function<void(std::uint32_t)> hotkeyPressed_;
    HotkeyStarter hotkeyStarter_;
    // Set once by startup and owned by hotkeysOwned_, which ~App ends first: its thread calls
    // into this object.
    std::atomic<platform::HotkeyListener*> hotkeys_{nullptr};
    std::unique_ptr<platform::HotkeyListener> hotkeysOwned_;
    std::once_flag hotkeysStarted_;

    // What the page holds, and when it gets the next state.
    PushComposer composer_;
    std::unique_ptr<PagePusher> pusher_;
    std::mutex pushTimerMu_;
    std::condition_variable pushTimerCv_;
    std::optional<Clock::time_point> pushDue_;  // guarded by pushTimerMu_
    // Confirmations the host sends after this App has gone are dropped.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);

    std::shared_ptr<Provider> provider_;
    MetaSource* meta_ = nullptr;              // same object as provider_, when it offers it
    StreamingProvider* streaming_ = nullptr;  // same object as provider_, when it streams
    std::atomic<platform::HostContext*> ctx_{nullptr};
    std::atomic<bool> refreshing_{false};
    // The next push is the first since the window came on screen: it carries "shown", at which
    // the page shows the list it held back while the window was off screen.
    std::atomic<bool> showMark_{false};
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
