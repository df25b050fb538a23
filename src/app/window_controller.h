// The window side of the program: the page's window operations, the show-window loop, the tray
// icon's reactions and the overlay. It holds the main window and the overlay, and reaches the
// application only through AppForWindow.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/app_for_window.h"
#include "app/main_window.h"
#include "platform/host.h"
#include "platform/tray.h"
#include "platform/window_system.h"
#include "util/error.h"

namespace kv {

class Overlay;

struct WindowControllerOptions {
    DesktopCalls desktop;
    // Opens the overlay's own display connection at start-up; without one there is no overlay.
    std::function<std::unique_ptr<platform::WindowSystem>()> openWindowSystem =
        platform::openWindowSystem;
    // Ends the process when the tray's Quit has not ended it after quitDelay (unset: never).
    std::function<void()> exitProcess;
    std::chrono::milliseconds quitDelay{1500};
    // How long a close that minimises waits for the window to leave the screen before it ends
    // the program, and how long a maximise or restore waits for the window manager.
    std::chrono::milliseconds minimiseWait{1500};
    std::chrono::milliseconds maximiseWait{500};
};

class WindowController {
  public:
    using Options = WindowControllerOptions;

    // Starts the show-window loop. app must outlive this object.
    explicit WindowController(AppForWindow& app, Options options = {});
    // Ends the loop and the tray task and waits for them.
    ~WindowController();
    WindowController(const WindowController&) = delete;
    WindowController& operator=(const WindowController&) = delete;

    // ---- window host callbacks ----
    // The host's window exists: window calls reach it from now on. The overlay's display
    // connection is opened here, after the host's, so that the host's X error handler is in
    // place when ours is chained in front of it.
    void startup(platform::HostContext& ctx);
    // The host is shutting down: later tray clicks are ignored.
    void shutdown() { stopTray(); }

    // ---- the page's window operations ----
    void dragWindow();
    // Minimises the window; an overlay is sent away instead.
    void minimise();
    // Hides the window (into the tray); without a tray to come back from it is minimised, and
    // where the window manager does not minimise it, the program quits.
    void hideToTray();
    // Maximises or restores the window; gives whether it is maximised now (what the window
    // manager made of the request).
    bool toggleFullscreen();
    bool isFullscreen();
    // Quit preparation, then the host ends.
    void quit();
    // Shows the main window and asks the page to open its settings dialog with the current
    // settings.
    void showSettingsDialog();
    Status copyText(std::string text);
    // A join is about to start the game: a shown overlay leaves first, so the game gets the
    // screen.
    void leaveOverlayForJoin();

    // ---- the show-window loop ----
    // Asks the show-window loop to show the main window; never waits, and requests that arrive
    // while one is pending make one show.
    void requestShowMainWindow();
    // The startup id of the start that asked for the next show ("" for none).
    void setShowStartupId(std::string id);
    // A press of the overlay hotkey, on the listener's thread: remembers the game window and
    // counts one overlay toggle for the loop; never waits.
    void onHotkeyPressed(std::uint32_t time);

    // ---- tray ----
    // The tray icon's texts, menu and handlers for the window host.
    platform::TrayOptions trayOptions();
    // Starts the task that carries out the tray's clicks; the tray is in use from now on.
    void startTray();
    void stopTray();

  private:
    // Polls done until it holds (true) or the time passes (false).
    static bool waitUntil(std::chrono::milliseconds limit, const std::function<bool()>& done);
    void runShowWindowLoop();
    void showMainWindow();
    void toggleOverlay(int n);
    void runTrayTask();
    void trayAction(platform::TrayAction a);
    void trayEmbeddedChanged(bool embedded, bool windowVisible);

    AppForWindow& app_;
    Options options_;
    MainWindow main_;
    // Set once by startup; owned by overlayOwned_, which lives as long as this object.
    std::atomic<Overlay*> overlay_{nullptr};
    std::unique_ptr<Overlay> overlayOwned_;

    // One lock and one wake-up for the loop, the tray task and the quit watchdog.
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;  // guarded by mu_
    // The show-window loop's two signal queues of capacity 1, and the overlay toggle count.
    bool showPending_ = false;    // guarded by mu_
    bool togglePending_ = false;  // guarded by mu_
    std::atomic<int> overlayToggleQueued_{0};
    // The tray's clicks, carried out in order on the tray task.
    std::deque<platform::TrayAction> trayQueue_;  // guarded by mu_
    bool trayStarted_ = false;                    // guarded by mu_
    bool trayStopped_ = false;                    // guarded by mu_
    std::atomic<bool> trayInUse_{false};
    std::atomic<bool> trayEmbedded_{false};
    std::atomic<bool> trayQuit_{false};

    std::thread loop_;
    std::thread trayTask_;
    std::thread watchdog_;  // started by the tray task, at most once
};

}  // namespace kv
