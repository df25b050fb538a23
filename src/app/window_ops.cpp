// Start-up callbacks, window control, close-to-tray and quit, and the show-window loop.
#include <exception>
#include <string>

#include "app/app.h"
#include "app/settings.h"
#include "core/crashlog.h"

namespace kv {

void App::startup(platform::HostContext& ctx) {
    ctx_.store(&ctx);
    // The autostart entry follows the setting at every start (a moved executable included).
    if (auto st = applyStartWithPC(GetSettings().StartWithPC); !st)
        ctx.logWarning("start at login: " + st.error().text());
    startGlobalHotkeys();
    // One position lookup per run, off the UI thread; failure is silent.
    if (!geoOrigin_.empty()) spawn([this, origin = geoOrigin_] { resolveUserGeo(origin); });
}

void App::domReady(platform::HostContext& ctx) {
    ctx_.store(&ctx);
    // A reloaded page holds no list and has not said that it takes deltas.
    composer_.pageLoaded();
    {
        std::unique_lock lk(mu_);
        st_.uiReady = true;
    }
    startHubStream();
    startPingRefreshLoop();
    emitServersUpdated();
}

void App::setOverlayActive(bool on) {
    std::unique_lock lk(mu_);
    st_.overlayActive = on;
}

void App::setOverlayHooks(OverlayHooks hooks) {
    auto h = std::make_shared<const OverlayHooks>(std::move(hooks));
    std::lock_guard lk(hooksMu_);
    overlayHooks_ = std::move(h);
}

std::shared_ptr<const App::OverlayHooks> App::overlayHooks() const {
    std::lock_guard lk(hooksMu_);
    return overlayHooks_;
}

void App::DragWindow() {
    if (auto* ctx = ctx_.load()) ctx->startDrag();
}

void App::Minimize() {
    bool overlay;
    {
        std::shared_lock lk(mu_);
        overlay = st_.overlayActive;
    }
    if (auto hooks = overlayHooks(); overlay && hooks->hideOverlay) {
        hooks->hideOverlay();
        return;
    }
    if (auto* ctx = ctx_.load()) ctx->minimise();
}

void App::HideToTray() {
    bool overlay;
    {
        std::shared_lock lk(mu_);
        overlay = st_.overlayActive;
    }
    auto hooks = overlayHooks();
    if (hooks->clearOverlayMode) hooks->clearOverlayMode();
    if (overlay && hooks->hideMainWindowOverlay) {
        hooks->hideMainWindowOverlay();
        return;
    }
    auto* ctx = ctx_.load();
    if (!ctx) return;
    // Hidden with no tray to bring it back, the window would be lost: minimise instead.
    if (trayInUse_.load() && !trayEmbedded_.load())
        ctx->minimise();
    else
        ctx->hide();
}

bool App::ToggleFullscreen() {
    auto* ctx = ctx_.load();
    if (!ctx) return false;
    if (!ctx->isMaximised()) {
        ctx->maximise();
        return true;
    }
    ctx->unmaximise();
    return false;
}

bool App::IsFullscreen() {
    auto* ctx = ctx_.load();
    return ctx ? ctx->isMaximised() : false;
}

void App::Quit() {
    forceQuit();
}

void App::forceQuit() {
    prepareQuit();
    if (auto* ctx = ctx_.load()) ctx->quit();
}

void App::prepareQuit() {
    std::unique_lock lk(mu_);
    if (st_.quitting) return;
    st_.quitting = true;
    for (auto* field : {&st_.streamCancel, &st_.pingLoopCancel, &st_.pingCancel}) {
        if (*field) {
            (**field)->cancel();
            field->reset();
        }
    }
}

bool App::shouldPreventClose() {
    std::shared_lock lk(mu_);
    return !st_.quitting;
}

}  // namespace kv

// ---------------------------------------------------------------------------------------------
// The show-window loop: every show and overlay toggle runs here, one after the other.

namespace kv {

void App::requestShowMainWindow() {
    {
        std::lock_guard lk(loopMu_);
        showPending_ = true;
    }
    loopCv_.notify_one();
}

void App::setShowStartupId(std::string id) {
    std::lock_guard lk(loopMu_);
    showStartupId_ = std::move(id);
}

void App::requestOverlayToggle() {
    overlayToggleQueued_.fetch_add(1);
    {
        std::lock_guard lk(loopMu_);
        togglePending_ = true;
    }
    loopCv_.notify_one();
}

void App::runShowWindowLoop() {
    for (;;) {
        bool show = false;
        {
            std::unique_lock lk(loopMu_);
            loopCv_.wait(lk, [&] { return loopStop_ || showPending_ || togglePending_; });
            if (loopStop_) return;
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
                if (auto hooks = overlayHooks(); hooks->toggleOverlay) hooks->toggleOverlay(n);
                // Toggles requested while that ran bring the loop back for them.
                if (overlayToggleQueued_.load() > 0) {
                    std::lock_guard lk(loopMu_);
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

void App::showMainWindow() {
    auto hooks = overlayHooks();
    if (hooks->clearOverlayMode) hooks->clearOverlayMode();
    if (hooks->prepareMainWindowFromOverlay)
        hooks->prepareMainWindowFromOverlay();
    else
        restoreMainWindowPlacement();
    // X11 activates only a window the window manager has: map and restore it first, then
    // activate (which waits for the map).
    if (auto* ctx = ctx_.load()) {
        beforeShow();
        ctx->show();
        ctx->unminimise();
    }
    activateMainWindow();
}

bool App::activateMainWindow() {
    std::string startupId;
    {
        std::lock_guard lk(loopMu_);
        startupId.swap(showStartupId_);
    }
    auto* ctx = ctx_.load();
    std::uint64_t window = ctx ? ctx->nativeWindow() : 0;
    if (window == 0) return false;
    return windowSystem_.activate(window, startupId, std::chrono::milliseconds(2000));
}

void App::saveMainWindowPlacement() {
    auto* ctx = ctx_.load();
    std::uint64_t window = ctx ? ctx->nativeWindow() : 0;
    if (window == 0) return;
    placement_.save([&] { return windowSystem_.rect(window); });
}

void App::restoreMainWindowPlacement() {
    auto rect = placement_.take();
    auto* ctx = ctx_.load();
    std::uint64_t window = ctx ? ctx->nativeWindow() : 0;
    if (rect && window != 0) windowSystem_.place(window, *rect);
}

}  // namespace kv
