// Overlay mode: the main window shown above the game window, centred over it and focused, and
// sent away again with the focus handed back to the game. A hotkey press remembers the game
// window on the listener's thread; the window controller's show-window loop carries out the
// toggles one after the other with every other show of the window, so presses made while one
// is handled coalesce.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "platform/window_system.h"

namespace kv {

// ---- the rules, as pure functions ----

// Where the overlay goes over a game window, given the size it wants; nothing for a game
// window under 640 × 480.
std::optional<platform::WindowRect> overlayTargetRectSized(platform::WindowRect game, int width,
                                                           int height);
// The main window's own size when it is at least 640 × 480, else 1100 × 760.
std::pair<int, int> preferredOverlaySize(const std::optional<platform::WindowRect>& main);
// Within 4 pixels on each of left, top, width and height.
bool nearlySameRect(const platform::WindowRect& a, const platform::WindowRect& b);
// The monitor that holds most of r (the first when none does); nothing without monitors.
std::optional<platform::WindowRect> monitorOf(const platform::WindowRect& r,
                                              const std::vector<platform::WindowRect>& monitors);
// r moved, and shrunk where it must be, to lie inside area.
platform::WindowRect keepInside(platform::WindowRect r, const platform::WindowRect& area);
// Whether `over` hides all of `under`.
bool covers(const platform::WindowRect& over, const platform::WindowRect& under);
// Shown, not minimised, at least 320 × 240.
bool isUsableGameWindow(const std::optional<platform::WindowFacts>& f);
// The game's process: an executable named cs2; under Wine or Proton, whose executable is the
// loader, an argv[0] whose last part (after \ or /) is cs2.exe or csgo.exe; and where the
// process cannot be read, a window of class cs2.
bool isGameProcess(const platform::ProcessImage& image, const std::string& wmClass);

// Owned by the window controller, beside the main window it moves.
class Overlay {
  public:
    Overlay(std::unique_ptr<platform::WindowSystem> ws, MainWindow& main);
    Overlay(const Overlay&) = delete;
    Overlay& operator=(const Overlay&) = delete;

    // A hotkey press, on the listener's thread: remembers the game window while it still has
    // the focus.
    void notePress(std::uint32_t time);
    // Overlay mode is on: shown over the game, and not left since.
    bool active() const { return active_.load(); }
    // Whether the window is in front of the user now: mapped, not minimised, and not hidden
    // behind another window (a fullscreen game) that covers all of it.
    bool isPresented();

    // Overlay mode on, the window above the game with the focus, "overlay-opened" to the page.
    void show();
    // Overlay mode off, the window hidden, the focus back with the game.
    void hide();
    // Overlay mode off and the window out of the always-on-top layer; the window stays.
    void clearMode();
    // The window hidden and the focus back with the game; the mode is left as it is.
    void hideWindow();
    // Back from the overlay to the normal window: not above, at the rectangle it had before.
    void putBack();
    platform::NativeWindow captureGameWindow(platform::NativeWindow exclude);

  private:
    bool showWindow();

    std::unique_ptr<platform::WindowSystem> ws_;
    MainWindow& main_;
    std::atomic<bool> active_{false};
    std::atomic<platform::NativeWindow> lastGame_{0};
    std::atomic<std::uint32_t> lastPressTime_{0};
    // The game window that was fullscreen when the overlay opened over it: it is fullscreen
    // again when the overlay goes, whatever the window manager did meanwhile.
    std::atomic<platform::NativeWindow> fullscreenGame_{0};
    // Whether the window has been placed over the game since it was last put back (the
    // show-window loop's alone).
    bool placed_ = false;
};

}  // namespace kv
