#include "app/overlay.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "app/app.h"

namespace kv {

using platform::NativeWindow;
using platform::WindowRect;

namespace {

constexpr int kMinGameWidth = 640, kMinGameHeight = 480;
constexpr int kFallbackWidth = 1100, kFallbackHeight = 760;
constexpr int kMargin = 24;

std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::optional<WindowRect> overlayTargetRectSized(WindowRect game, int width, int height) {
    if (game.width < kMinGameWidth || game.height < kMinGameHeight) return std::nullopt;
    if (width < kMinGameWidth || height < kMinGameHeight) {
        width = kFallbackWidth;
        height = kFallbackHeight;
    }
    int w = std::min(width, game.width - kMargin);
    if (w < kMinGameWidth) w = game.width;
    int h = std::min(height, game.height - kMargin);
    if (h < kMinGameHeight) h = game.height;
    return WindowRect{game.x + (game.width - w) / 2, game.y + (game.height - h) / 2, w, h};
}

std::pair<int, int> preferredOverlaySize(const std::optional<WindowRect>& main) {
    if (main && main->width >= kMinGameWidth && main->height >= kMinGameHeight)
        return {main->width, main->height};
    return {kFallbackWidth, kFallbackHeight};
}

bool nearlySameRect(const WindowRect& a, const WindowRect& b) {
    auto near = [](int x, int y) { return std::abs(x - y) <= 4; };
    return near(a.x, b.x) && near(a.y, b.y) && near(a.width, b.width) && near(a.height, b.height);
}

bool isUsableGameWindow(const std::optional<platform::WindowFacts>& f) {
    return f && f->mapped && !f->minimised && f->rect.width >= 320 && f->rect.height >= 240;
}

bool isGameProcess(const platform::ProcessImage& image, const std::string& wmClass) {
    if (!image.readable) return lower(wmClass) == "cs2";
    if (lower(image.exeName) == "cs2") return true;
    std::string argv0 = image.argv0;
    auto cut = argv0.find_last_of("\\/");
    std::string base = lower(cut == std::string::npos ? argv0 : argv0.substr(cut + 1));
    return base == "cs2.exe" || base == "csgo.exe";
}

Overlay::Overlay(App& app, std::unique_ptr<platform::WindowSystem> ws)
    : app_(app), ws_(std::move(ws)) {}

App::OverlayHooks Overlay::hooks() {
    App::OverlayHooks h;
    h.hideOverlay = [this] { hideOverlay(); };
    h.clearOverlayMode = [this] { clearOverlayMode(); };
    h.hideMainWindowOverlay = [this] { hideMainWindowOverlay(); };
    h.isOverlayPresented = [this] { return isOverlayPresented(); };
    h.toggleOverlay = [this](int n) { toggleOverlay(n); };
    h.prepareMainWindowFromOverlay = [this] { prepareMainWindowFromOverlay(); };
    return h;
}

NativeWindow Overlay::mainWindow() {
    auto* ctx = app_.hostContext();
    return ctx ? ctx->nativeWindow() : 0;
}

void Overlay::onHotkeyPressed(std::uint32_t time) {
    lastPressTime_.store(time);
    captureGameWindow(mainWindow());
    app_.requestOverlayToggle();
}

void Overlay::toggleOverlay(int n) {
    bool show = isOverlayPresented();
    for (int i = 0; i < std::max(1, n); ++i)
        show = !show;
    if (show)
        showOverlay();
    else
        hideOverlay();
}

bool Overlay::isOverlayPresented() {
    NativeWindow main = mainWindow();
    if (!main) return false;
    auto f = ws_->facts(main);
    return f && f->mapped && !f->minimised;
}

void Overlay::showOverlay() {
    app_.setOverlayActive(true);
    showMainWindowOverlay();
    if (auto* ctx = app_.hostContext()) ctx->emit("overlay-opened", "");
}

void Overlay::hideOverlay() {
    clearOverlayMode();
    hideMainWindowOverlay();
}

void Overlay::clearOverlayMode() {
    app_.setOverlayActive(false);
    if (NativeWindow main = mainWindow()) ws_->setAbove(main, false);
}

bool Overlay::showMainWindowOverlay() {
    NativeWindow main = mainWindow();
    auto* ctx = app_.hostContext();
    if (!main || !ctx) return false;
    NativeWindow game = captureGameWindow(main);
    auto mainFacts = ws_->facts(main);
    bool onScreen = mainFacts && mainFacts->mapped && !mainFacts->minimised;
    // A minimised window is still the user's window in its place (only one hidden to the tray
    // is not): the place it goes back to when the overlay is left.
    bool inUse = mainFacts && (mainFacts->mapped || mainFacts->minimised);
    if (!placed_ && inUse) app_.saveMainWindowPlacement();
    std::optional<WindowRect> gameRect;
    if (game)
        if (auto g = ws_->facts(game)) gameRect = g->rect;

    auto [w, h] = preferredOverlaySize(mainFacts ? std::optional(mainFacts->rect) : std::nullopt);
    std::optional<WindowRect> target;
    if (gameRect) target = overlayTargetRectSized(*gameRect, w, h);
    bool move = !placed_ || (target && mainFacts && !nearlySameRect(mainFacts->rect, *target));

    if (!onScreen) {
        app_.beforeShow();
        ctx->show();
        ctx->unminimise();
        // The host maps the window on its own thread, which may be busy (a page being drawn in
        // software); the window manager drops requests about a window it does not manage yet.
        ws_->waitMapped(main, std::chrono::milliseconds(5000));
    }
    // Above and active, the window also ends above a fullscreen game, which stays in the
    // fullscreen layer only while it has the focus.
    ws_->setAbove(main, true);
    if (move && target) ws_->moveResize(main, *target);
    ws_->activate(main, lastPressTime_.load());
    placed_ = true;
    return true;
}

void Overlay::hideMainWindowOverlay() {
    NativeWindow main = mainWindow();
    auto* ctx = app_.hostContext();
    if (!main || !ctx) return;
    NativeWindow game = lastGame_.load();
    ctx->hide();
    ws_->setAbove(main, false);
    if (game && ws_->facts(game)) ws_->activate(game, 0);
}

void Overlay::prepareMainWindowFromOverlay() {
    NativeWindow main = mainWindow();
    if (!main) return;
    ws_->setAbove(main, false);
    app_.restoreMainWindowPlacement();
    lastGame_.store(0);
    placed_ = false;
}

NativeWindow Overlay::captureGameWindow(NativeWindow exclude) {
    NativeWindow active = ws_->activeWindow();
    if (active && active != exclude && isUsableGameWindow(ws_->facts(active))) {
        lastGame_.store(active);
        return active;
    }
    NativeWindow last = lastGame_.load();
    if (last && last != exclude && isUsableGameWindow(ws_->facts(last))) return last;
    for (NativeWindow w : ws_->stackingTopFirst()) {
        if (w == exclude) continue;
        auto f = ws_->facts(w);
        if (!isUsableGameWindow(f) || f->owner != 0) continue;
        if (isGameProcess(platform::processImage(f->pid), f->wmClass)) {
            lastGame_.store(w);
            return w;
        }
    }
    return 0;
}

}  // namespace kv
