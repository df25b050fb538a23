// The page's window operations, close and quit, and the show-window loop: every show of the
// main window and every overlay toggle runs on the loop, one after the other.
#include "app/window_controller.h"

#include <exception>
#include <string>

#include "app/overlay.h"
#include "app/settings.h"
#include "core/crashlog.h"

namespace kv {

WindowController::WindowController(AppForWindow& app, Options options)
    : app_(app), options_(std::move(options)), main_(options_.desktop) {
    loop_ = std::thread([this] { runShowWindowLoop(); });
}

WindowController::~WindowController() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    for (auto* t : {&loop_, &trayTask_})
        if (t->joinable()) t->join();
    // The tray task starts the watchdog; it has ended now.
    if (watchdog_.joinable()) watchdog_.join();
}

void WindowController::startup(platform::HostContext& ctx) {
    main_.attach(ctx);
    if (overlay_.load() || !options_.openWindowSystem) return;
    if (auto ws = options_.openWindowSystem()) {
        overlayOwned_ = std::make_unique<Overlay>(std::move(ws), main_);
        // The show-window loop may already be showing the window for a second start; it sees
        // the overlay from its next step on.
        overlay_.store(overlayOwned_.get());
    }
}

// ---------------------------------------------------------------------------------------------
// The page's window operations

void WindowController::dragWindow() {
    if (auto* ctx = main_.host()) ctx->startDrag();
}

void WindowController::minimise() {
    if (auto* overlay = overlay_.load(); overlay && overlay->active()) {
        overlay->hide();
        return;
    }
    auto* ctx = main_.host();
    if (!ctx) return;
    ctx->minimise();
    // A tiling window manager has no minimised state and ignores the request, and the button
    // would do nothing; with a tray to come back from, the window goes there instead.
    if (trayInUse_.load() && trayEmbedded_.load() &&
        !waitUntil(options_.minimiseWait, [&] { return !ctx->isVisible(); }))
        ctx->hide();
}

void WindowController::hideToTray() {
    if (auto* overlay = overlay_.load()) {
        bool wasOverlay = overlay->active();
        overlay->clearMode();
        if (wasOverlay) {
            overlay->hideWindow();
            return;
        }
    }
    auto* ctx = main_.host();
    if (!ctx) return;
    // Hidden with no tray to bring it back, the window would be lost: minimise instead.
    if (!trayInUse_.load() || trayEmbedded_.load()) {
        ctx->hide();
        return;
    }
    ctx->minimise();
    // A tiling window manager ignores the request; the window would stay with no way to close
    // it, so the close ends the program.
    if (!waitUntil(options_.minimiseWait, [&] { return !ctx->isVisible(); })) quit();
}

bool WindowController::toggleFullscreen() {
    auto* ctx = main_.host();
    if (!ctx) return false;
    bool want = !ctx->isMaximised();
    if (want)
        ctx->maximise();
    else
        ctx->unmaximise();
    // The answer is the window's real state: a window manager may refuse (a tiling one keeps
    // its layout), and the button must not show a state the window is not in.
    waitUntil(options_.maximiseWait, [&] { return ctx->isMaximised() == want; });
    return ctx->isMaximised();
}

bool WindowController::waitUntil(std::chrono::milliseconds limit,
                                 const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool WindowController::isFullscreen() {
    auto* ctx = main_.host();
    return ctx ? ctx->isMaximised() : false;
}

void WindowController::quit() {
    app_.prepareQuit();
    if (auto* ctx = main_.host()) ctx->quit();
}

void WindowController::showSettingsDialog() {
    requestShowMainWindow();
    if (auto* ctx = main_.host()) ctx->emit("open-settings", encodeSettings(app_.GetSettings()));
}

Status WindowController::copyText(std::string text) {
    auto* ctx = main_.host();
    if (!ctx) return fail("app not ready");
    return ctx->setClipboardText(std::move(text));
}

void WindowController::leaveOverlayForJoin() {
    // The window state is asked only in overlay mode: a join from the normal window leaves it.
    if (auto* overlay = overlay_.load(); overlay && overlay->active() && overlay->isPresented())
        overlay->hide();
}

// ---------------------------------------------------------------------------------------------
// The show-window loop

void WindowController::requestShowMainWindow() {
    {
        std::lock_guard lk(mu_);
        showPending_ = true;
    }
    cv_.notify_all();
}

void WindowController::setShowStartupId(std::string id) {
    main_.setStartupId(std::move(id));
}

void WindowController::onHotkeyPressed(std::uint32_t time) {
    auto* overlay = overlay_.load();
    if (!overlay) return;
    overlay->notePress(time);
    overlayToggleQueued_.fetch_add(1);
    {
        std::lock_guard lk(mu_);
        togglePending_ = true;
    }
    cv_.notify_all();
}

void WindowController::runShowWindowLoop() {
    for (;;) {
        bool show = false;
        {
            std::unique_lock lk(mu_);
            cv_.wait(lk, [&] { return stop_ || showPending_ || togglePending_; });
            if (stop_) return;
            if (showPending_) {
                showPending_ = false;
                show = true;
            } else {
                togglePending_ = false;
            }
        }
        try {
            if (show) {
                showMainWindow();
            } else if (int n = overlayToggleQueued_.exchange(0); n > 0) {
                toggleOverlay(n);
                // Toggles requested while that ran bring the loop back for them.
                if (overlayToggleQueued_.load() > 0) {
                    std::lock_guard lk(mu_);
                    togglePending_ = true;
                }
            }
        } catch (const std::exception& e) {
            logCrash(std::string("show window loop: ") + e.what());
        } catch (...) {
            logCrash("show window loop: unknown failure");
        }
    }
}

void WindowController::showMainWindow() {
    if (auto* overlay = overlay_.load()) {
        overlay->clearMode();
        overlay->putBack();
    } else {
        main_.restorePlacement();
    }
    app_.beforeShow();
    // X11 activates only a window the window manager has: map and restore it first, then
    // activate (which waits for the map).
    if (auto* ctx = main_.host()) {
        ctx->show();
        ctx->unminimise();
    }
    main_.activate();
}

// n toggles at once: an odd number flips the overlay, an even one leaves it as it is (a shown
// overlay is placed over the game again).
void WindowController::toggleOverlay(int n) {
    auto* overlay = overlay_.load();
    if (!overlay) return;
    bool show = overlay->isPresented();
    for (int i = 0; i < n; ++i)
        show = !show;
    if (show) {
        app_.beforeShow();
        overlay->show();
    } else {
        overlay->hide();
    }
}

}  // namespace kv
