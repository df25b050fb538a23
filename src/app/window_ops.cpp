// Start-up callbacks, window control, close-to-tray and quit.
#include "app/app.h"

namespace kv {

void App::startup(platform::HostContext& ctx) {
    ctx_.store(&ctx);
    // One position lookup per run, off the UI thread; failure is silent.
    if (!geoOrigin.empty()) spawn([this, origin = geoOrigin] { resolveUserGeo(origin); });
}

void App::domReady(platform::HostContext& ctx) {
    ctx_.store(&ctx);
    {
        std::unique_lock lk(mu);
        uiReady = true;
    }
    startHubStream();
    startPingRefreshLoop();
    emitServersUpdated();
}

void App::DragWindow() {
    if (auto* ctx = ctx_.load()) ctx->startDrag();
}

void App::Minimize() {
    bool overlay;
    {
        std::shared_lock lk(mu);
        overlay = overlayActive;
    }
    if (overlay && overlayHooks.hideOverlay) {
        overlayHooks.hideOverlay();
        return;
    }
    if (auto* ctx = ctx_.load()) ctx->minimise();
}

void App::HideToTray() {
    bool overlay;
    {
        std::shared_lock lk(mu);
        overlay = overlayActive;
    }
    if (overlayHooks.clearOverlayMode) overlayHooks.clearOverlayMode();
    if (overlay && overlayHooks.hideMainWindowOverlay) {
        overlayHooks.hideMainWindowOverlay();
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
    std::unique_lock lk(mu);
    if (quitting) return;
    quitting = true;
    for (auto* field : {&streamCancel, &pingLoopCancel, &pingCancel}) {
        if (*field) {
            (**field)->cancel();
            field->reset();
        }
    }
}

bool App::shouldPreventClose() {
    std::shared_lock lk(mu);
    return !quitting;
}

}  // namespace kv
