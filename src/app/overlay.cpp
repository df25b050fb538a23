#include "app/overlay.h"

#include <algorithm>
#include <cctype>
#include <chrono>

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

std::optional<WindowRect> monitorOf(const WindowRect& r, const std::vector<WindowRect>& monitors) {
    if (monitors.empty()) return std::nullopt;
    auto overlap = [&](const WindowRect& m) {
        long w = std::min(r.x + r.width, m.x + m.width) - std::max(r.x, m.x);
        long h = std::min(r.y + r.height, m.y + m.height) - std::max(r.y, m.y);
        return w > 0 && h > 0 ? w * h : 0L;
    };
    const WindowRect* best = &monitors.front();
    for (const auto& m : monitors)
        if (overlap(m) > overlap(*best)) best = &m;
    return *best;
}

WindowRect keepInside(WindowRect r, const WindowRect& area) {
    r.width = std::min(r.width, area.width);
    r.height = std::min(r.height, area.height);
    r.x = std::clamp(r.x, area.x, area.x + area.width - r.width);
    r.y = std::clamp(r.y, area.y, area.y + area.height - r.height);
    return r;
}

bool covers(const WindowRect& over, const WindowRect& under) {
    return over.x <= under.x && over.y <= under.y && over.x + over.width >= under.x + under.width &&
           over.y + over.height >= under.y + under.height;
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

Overlay::Overlay(std::unique_ptr<platform::WindowSystem> ws, MainWindow& main)
    : ws_(std::move(ws)), main_(main) {}

void Overlay::notePress(std::uint32_t time) {
    lastPressTime_.store(time);
    captureGameWindow(main_.id());
}

bool Overlay::isPresented() {
    NativeWindow main = main_.id();
    if (!main) return false;
    auto f = ws_->facts(main);
    if (!f || !f->mapped || f->minimised) return false;
    if (ws_->activeWindow() == main) return true;
    // Only the windows known to be above it can hide it: the stacking order lists it.
    std::vector<WindowRect> above;
    for (NativeWindow w : ws_->stackingTopFirst()) {
        if (w == main) {
            for (const auto& r : above)
                if (covers(r, f->rect)) return false;
            return true;
        }
        if (auto o = ws_->facts(w); o && o->mapped && !o->minimised) above.push_back(o->rect);
    }
    return true;
}

void Overlay::show() {
    active_.store(true);
    showWindow();
    if (auto* ctx = main_.host()) ctx->emit("overlay-opened", "");
}

void Overlay::hide() {
    clearMode();
    hideWindow();
}

void Overlay::clearMode() {
    active_.store(false);
    if (NativeWindow main = main_.id()) ws_->setAbove(main, false);
}

bool Overlay::showWindow() {
    NativeWindow main = main_.id();
    auto* ctx = main_.host();
    if (!main || !ctx) return false;
    NativeWindow game = captureGameWindow(main);
    auto mainFacts = ws_->facts(main);
    // A minimised window is still the user's window in its place (only one hidden to the tray
    // is not): the place it goes back to when the overlay is left.
    bool inUse = mainFacts && (mainFacts->mapped || mainFacts->minimised);
    if (!placed_ && inUse) main_.savePlacement();
    std::optional<platform::WindowFacts> gameFacts;
    if (game) gameFacts = ws_->facts(game);
    if (gameFacts) fullscreenGame_.store(gameFacts->fullscreen ? game : 0);

    auto [w, h] = preferredOverlaySize(mainFacts ? std::optional(mainFacts->rect) : std::nullopt);
    std::optional<WindowRect> target;
    if (gameFacts) target = overlayTargetRectSized(gameFacts->rect, w, h);
    // A game window larger than its monitor, or partly off it, must not take the overlay's
    // buttons off the screen with it.
    if (target)
        if (auto monitor = monitorOf(gameFacts->rect, ws_->monitors()))
            target = keepInside(*target, *monitor);
    bool move = !placed_ || (target && mainFacts && !nearlySameRect(mainFacts->rect, *target));

    // Floated over the game as its dialog, at the overlay's size even below the window's usual
    // minimum, and mapped (a window on screen is mapped again for that). Not presented: the
    // application's own activation request makes a tiling window manager leave fullscreen.
    ctx->setOverlayPlacement(platform::OverlayPlacement{game, move ? target : std::nullopt});
    // The host maps the window on its own thread, which may be busy (a page being drawn in
    // software); the window manager drops requests about a window it does not manage yet.
    ws_->waitMapped(main, std::chrono::milliseconds(5000));
    // Above and active, the window also ends above a fullscreen game, which stays in the
    // fullscreen layer only while it has the focus.
    ws_->setAbove(main, true);
    if (move && target) {
        ws_->moveResize(main, *target);
    } else if (placed_ && mainFacts && !mainFacts->mapped) {
        // Mapped again where it was: a window manager that frames floating windows may have
        // put the frame, not the window, at the place asked for.
        ws_->moveResize(main, mainFacts->rect);
    }
    // A window manager that gives the new dialog the focus as it maps it is not asked again:
    // a tiling one takes a request to activate a window over a fullscreen one as the user's
    // wish to leave fullscreen. It is given a moment to announce the focus.
    if (!ws_->waitActive(main, std::chrono::milliseconds(300)))
        ws_->activate(main, lastPressTime_.load());
    placed_ = true;
    return true;
}

void Overlay::hideWindow() {
    NativeWindow main = main_.id();
    auto* ctx = main_.host();
    if (!main || !ctx) return;
    NativeWindow game = lastGame_.load();
    ctx->hide();
    ws_->setAbove(main, false);
    if (!game || !ws_->facts(game)) return;
    ws_->activate(game, 0);
    // Some window managers take a fullscreen window out of that state when another window
    // comes up over it; the game is the player's, and goes back as it was.
    if (fullscreenGame_.exchange(0) == game)
        if (auto f = ws_->facts(game); f && !f->fullscreen) ws_->setFullscreen(game, true);
}

void Overlay::putBack() {
    NativeWindow main = main_.id();
    if (!main) return;
    auto before = ws_->facts(main);
    if (auto* ctx = main_.host()) ctx->setOverlayPlacement(std::nullopt);
    // A window on screen was mapped again as a normal one: the window manager takes it on
    // before it is moved back, to where it was unless a place of its own was saved.
    if (before && before->mapped && ws_->waitMapped(main, std::chrono::milliseconds(2000)))
        ws_->moveResize(main, before->rect);
    ws_->setAbove(main, false);
    main_.restorePlacement();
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
