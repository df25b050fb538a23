#include "app/overlay.h"

#include <algorithm>
#include <cctype>

#include "app/app.h"
#include "core/crashlog.h"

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
    : app_(app), ws_(std::move(ws)) {
    thread_ = std::thread([this] { loop(); });
}

Overlay::~Overlay() {
    {
        std::lock_guard lk(signalMu_);
        stopping_ = true;
    }
    signal_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Overlay::loop() {
    for (;;) {
        {
            std::unique_lock lk(signalMu_);
            signal_.wait(lk, [&] { return pending_ || stopping_; });
            if (stopping_) return;
            pending_ = false;
        }
        try {
            toggleOverlay();
        } catch (const std::exception& e) {
            logCrash(std::string("overlay toggle: ") + e.what());
        }
        // Presses made meanwhile are handled next.
        if (queued_.load() > 0) {
            std::lock_guard lk(signalMu_);
            pending_ = true;
        }
    }
}

NativeWindow Overlay::mainWindow() {
    auto* ctx = app_.hostContext();
    return ctx ? ctx->nativeWindow() : 0;
}

void Overlay::onHotkeyPressed(std::uint32_t time) {
    lastPressTime_.store(time);
    captureGameWindow(mainWindow());
    queued_.fetch_add(1);
    {
        std::lock_guard lk(signalMu_);
        pending_ = true;
    }
    signal_.notify_one();
}

void Overlay::toggleOverlay() {
    int n = std::max(1, queued_.exchange(0));
    bool show = isOverlayPresented();
    for (int i = 0; i < n; ++i)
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
    bool wasShown = mainFacts && mainFacts->mapped && !mainFacts->minimised;
    std::optional<WindowRect> gameRect;
    if (game)
        if (auto g = ws_->facts(game)) gameRect = g->rect;

    bool move;
    {
        std::lock_guard lk(placeMu_);
        if (!placed_ && wasShown && !saved_) saved_ = mainFacts->rect;
        move = !placed_;
    }
    auto [w, h] = preferredOverlaySize(mainFacts ? std::optional(mainFacts->rect) : std::nullopt);
    std::optional<WindowRect> target;
    if (gameRect) target = overlayTargetRectSized(*gameRect, w, h);
    if (!move && target && mainFacts) move = !nearlySameRect(mainFacts->rect, *target);

    if (!wasShown) {
        ctx->show();
        ctx->unminimise();
        ws_->waitMapped(main, std::chrono::milliseconds(1500));
    }
    // The window manager drops the state of a window it does not manage, so it is asked for
    // once the window is mapped. Above and active, the window also ends above a fullscreen game,
    // which stays in the fullscreen layer only while it has the focus.
    ws_->setAbove(main, true);
    if (move && target) ws_->moveResize(main, *target);
    ws_->activate(main, lastPressTime_.load());
    std::lock_guard lk(placeMu_);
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
    std::optional<WindowRect> saved;
    {
        std::lock_guard lk(placeMu_);
        saved.swap(saved_);
        placed_ = false;
    }
    if (saved && saved->width >= 200 && saved->height >= 200) ws_->moveResize(main, *saved);
    lastGame_.store(0);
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
