// The second start's side of the single-instance hand-over, and the memory of the main
// window's place while it is used elsewhere (the overlay).
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/desktop_window.h"

namespace kv {

// What a second start tries, once per round.
struct NotifyOps {
    std::function<bool()> pulse;     // the running instance acknowledged the show request
    std::function<bool()> activate;  // its window was found and activated directly
    std::function<void(std::chrono::milliseconds)> sleep;
};

// Second start: up to `rounds` rounds of pulse, else activate, else a pause; stops at the first
// success. Gives whether it reached the running instance. The caller exits with 0 either way.
bool notifyExistingInstance(const NotifyOps& ops, int rounds = 30,
                            std::chrono::milliseconds pause = std::chrono::milliseconds(100));

// The real operations for a second start: the show socket, then the window titled "Korvane"
// whose class is "korvane" (the title alone could be a file manager's at ~/.config/Korvane).
NotifyOps instanceNotifyOps(std::string startupId);

// The main window's rectangle, saved once and consumed by the restore.
class PlacementMemory {
  public:
    // Reads and keeps the rectangle unless one is held already: the first save stands.
    void save(const std::function<std::optional<platform::WindowBounds>()>& read);
    // The held rectangle if it is at least 200 × 200; the memory is empty afterwards either way.
    std::optional<platform::WindowBounds> take();

  private:
    std::mutex mu_;
    platform::WindowBounds rect_;
    bool saved_ = false;
};

}  // namespace kv
