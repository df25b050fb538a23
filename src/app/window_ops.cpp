// Start-up callbacks, window control, close-to-tray and quit.
#include "app/app.h"

#include <string>

#include "app/settings.h"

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

void App::requestShowMainWindow() {
    if (overlayHooks_.clearOverlayMode) overlayHooks_.clearOverlayMode();
    if (prepareMainWindowFromOverlay_) prepareMainWindowFromOverlay_();
    if (auto* ctx = ctx_.load()) {
        ctx->show();
        ctx->unminimise();
    }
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
    if (overlay && overlayHooks_.hideOverlay) {
        overlayHooks_.hideOverlay();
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
    if (overlayHooks_.clearOverlayMode) overlayHooks_.clearOverlayMode();
    if (overlay && overlayHooks_.hideMainWindowOverlay) {
        overlayHooks_.hideMainWindowOverlay();
        return;
    }
    if (auto* ctx = ctx_.load()) ctx->hide();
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
