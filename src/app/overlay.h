// Overlay mode: the main window shown above the game window, centred over it and focused, and
// sent away again with the focus handed back to the game. A hotkey press remembers the game
// window on the listener's thread and asks the App's show-window loop for a toggle; the loop
// carries out the toggles one after the other with every other show of the window, so presses
// made while one is handled coalesce.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/app.h"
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
// Shown, not minimised, at least 320 × 240.
bool isUsableGameWindow(const std::optional<platform::WindowFacts>& f);
// The game's process: an executable named cs2; under Wine or Proton, whose executable is the
// loader, an argv[0] whose last part (after \ or /) is cs2.exe or csgo.exe; and where the
// process cannot be read, a window of class cs2.
bool isGameProcess(const platform::ProcessImage& image, const std::string& wmClass);

class Overlay {
  public:
    Overlay(App& app, std::unique_ptr<platform::WindowSystem> ws);
    Overlay(const Overlay&) = delete;
    Overlay& operator=(const Overlay&) = delete;

    // The App's hooks that lead to this overlay (it must outlive the App's use of them).
    App::OverlayHooks hooks();

    // A hotkey press, on the listener's thread: remembers the game window while it still has
    // the focus and asks the show-window loop for a toggle.
    void onHotkeyPressed(std::uint32_t time);

    // Carries out n toggles at once (on the show-window loop): an odd number flips the state.
    void toggleOverlay(int n);
    void showOverlay();
    void hideOverlay();
    void clearOverlayMode();
    void hideMainWindowOverlay();
    // Back from the overlay to the normal window: not above, at the rectangle it had before.
    void prepareMainWindowFromOverlay();
    bool isOverlayPresented();
    platform::NativeWindow captureGameWindow(platform::NativeWindow exclude);

  private:
    platform::NativeWindow mainWindow();
    bool showMainWindowOverlay();

    App& app_;
    std::unique_ptr<platform::WindowSystem> ws_;
    std::atomic<platform::NativeWindow> lastGame_{0};
    std::atomic<std::uint32_t> lastPressTime_{0};
    // Whether the window has been placed over the game since it was last put back (the
    // show-window loop's alone).
    bool placed_ = false;
};

}  // namespace kv
