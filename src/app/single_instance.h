// The second start's side of the single-instance hand-over.
#pragma once

#include <chrono>
#include <functional>
#include <string>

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

}  // namespace kv
