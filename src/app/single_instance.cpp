/*
 * Retries a second start's two ways of reaching the running instance through replaceable
 * operations, and builds the real ones from platform calls.
 */
#include "app/single_instance.h"

#include <thread>

#include "platform/desktop_window.h"
#include "platform/instance.h"

namespace kv {

bool notifyExistingInstance(const NotifyOps& ops, int rounds, std::chrono::milliseconds pause) {
    for (int i = 0; i < rounds; ++i) {
        if (ops.pulse()) return true;
        if (ops.activate()) return true;
        // The last round pauses too: with the defaults a failed hand-over sleeps 30 times 100 ms,
        // 3 s in total.
        ops.sleep(pause);
    }
    return false;
}

NotifyOps instanceNotifyOps(std::string startupId) {
    NotifyOps ops;
    ops.pulse = [startupId] { return platform::pulseShowEvent(startupId); };
    ops.activate = [startupId] {
        std::uint64_t w = platform::findTopLevelWindow("Korvane", "korvane");
        return w != 0 && platform::activateWindow(w, startupId);
    };
    ops.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    return ops;
}

}  // namespace kv
