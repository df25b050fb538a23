// Overlay mode: the main window shown above the game window, centred over it and focused, and
// sent away again with the focus handed back to the game. The hotkey's presses are counted on
// the listener's thread and handled on the overlay's own thread, so presses made while one is
// handled coalesce.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/window_system.h"

namespace kv {

class App;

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
    ~Overlay();
    Overlay(const Overlay&) = delete;
    Overlay& operator=(const Overlay&) = delete;

    // A hotkey press, on the listener's thread: remembers the game window while it still has
    // the focus, counts the press and wakes the overlay's thread.
    void onHotkeyPressed(std::uint32_t time);

    void toggleOverlay();
    void showOverlay();
    void hideOverlay();
    void clearOverlayMode();
    void hideMainWindowOverlay();
    // Back from the overlay to the normal window: not above, at the rectangle it had before.
    void prepareMainWindowFromOverlay();
    bool isOverlayPresented();
    platform::NativeWindow captureGameWindow(platform::NativeWindow exclude);

  private:
    void loop();
    platform::NativeWindow mainWindow();
    bool showMainWindowOverlay();

    App& app_;
    std::unique_ptr<platform::WindowSystem> ws_;
    std::atomic<platform::NativeWindow> lastGame_{0};
    std::atomic<int> queued_{0};
    std::atomic<std::uint32_t> lastPressTime_{0};

    std::mutex placeMu_;  // the placement below
    bool placed_ = false;
    std::optional<platform::WindowRect> saved_;

    std::mutex signalMu_;
    std::condition_variable signal_;
    bool pending_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace kv
