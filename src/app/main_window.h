// The main window as the window side drives it: the host's handle once the window exists, the
// desktop's calls on it by native id, the startup id of the launch that asked for the next
// show, and the place it goes back to after the overlay.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop_window.h"
#include "platform/host.h"

namespace kv {

// The desktop's calls on a window by native id (the real ones unless a test puts its own in).
struct DesktopCalls {
    std::function<bool(std::uint64_t, std::string_view, std::chrono::milliseconds)> activate =
        platform::activateWindow;
    std::function<std::optional<platform::WindowRect>(std::uint64_t)> rect = platform::windowRect;
    std::function<void(std::uint64_t, const platform::WindowRect&)> place = platform::placeWindow;
};

// The main window's rectangle, saved once and consumed by the restore.
class PlacementMemory {
  public:
    // Reads and keeps the rectangle unless one is held already: the first save stands.
    void save(const std::function<std::optional<platform::WindowRect>()>& read);
    // The held rectangle if it is at least 200 × 200; the memory is empty afterwards either way.
    std::optional<platform::WindowRect> take();

  private:
    std::mutex mu_;
    platform::WindowRect rect_;
    bool saved_ = false;
};

// Every method may be called from any thread.
class MainWindow {
  public:
    explicit MainWindow(DesktopCalls calls) : calls_(std::move(calls)) {}

    // The host's window exists from now on.
    void attach(platform::HostContext& ctx) { ctx_.store(&ctx); }
    // The host, nullptr before start-up.
    platform::HostContext* host() const { return ctx_.load(); }
    // The window's native id, 0 while there is none.
    std::uint64_t id() const;

    // The startup id of the start that asked for the next show ("" for none): the window
    // manager lets a window that is brought forward for a launch take the focus.
    void setStartupId(std::string id);
    // Brings the window to the front with the focus, with the startup id set for it (used up);
    // false without a window.
    bool activate();
    // Remembers where the window is, unless a place is remembered already.
    void savePlacement();
    // Puts the window back where it was remembered, once.
    void restorePlacement();

  private:
    DesktopCalls calls_;
    std::atomic<platform::HostContext*> ctx_{nullptr};
    std::mutex mu_;
    std::string startupId_;  // guarded by mu_
    PlacementMemory placement_;
};

}  // namespace kv
