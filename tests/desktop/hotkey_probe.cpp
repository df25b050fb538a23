// Runs the global hotkey's listener alone for the desktop tests. Commands on standard input,
// one per line:
//   set <ctrl> <alt> <shift> <super> <key>   grab this chord (0/1 flags)
//   none                                     grab nothing (disabled or suspended)
//   check <ctrl> <alt> <shift> <super> <key> try that chord without changing what is wanted
// Answers on standard output: "ready", "reload ok" or "reload error <text>" ("check ok" or
// "check error <text>" for a check), and "press <n>" for each press.
#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "app/settings.h"
#include "platform/hotkey.h"

int main() {
    std::mutex mu;
    kv::OverlayHotkeySettings wanted;  // Enabled false: nothing
    std::atomic<int> presses{0};
    kv::platform::HotkeyListener::Hooks hooks;
    hooks.wanted = [&]() -> kv::Result<std::optional<kv::platform::HotkeyChord>> {
        std::lock_guard lk(mu);
        if (!wanted.Enabled) return std::optional<kv::platform::HotkeyChord>();
        auto c = kv::overlayHotkeyChord(wanted);
        if (!c) return kv::fail(c.error());
        return std::optional<kv::platform::HotkeyChord>(*c);
    };
    hooks.pressed = [&](std::uint32_t) {
        std::printf("press %d\n", ++presses);
        std::fflush(stdout);
    };
    hooks.log = [](const std::string& line) {
        std::fprintf(stderr, "log: %s\n", line.c_str());
        std::fflush(stderr);
    };
    auto listener = kv::platform::startHotkeyListener(hooks);
    std::string line;
    bool announced = false;
    while (!announced) {
        // The listener answers "still starting" until its connection is up.
        auto st = listener->reload();
        if (st)
            announced = true;
        else if (st.error().text().find("still starting") == std::string::npos)
            break;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "check") {
            int c, a, s, w;
            std::string key;
            in >> c >> a >> s >> w >> key;
            auto chord = kv::overlayHotkeyChord({true, c != 0, a != 0, s != 0, w != 0, key});
            kv::Status st = chord ? listener->check(*chord) : kv::Status(kv::fail(chord.error()));
            if (st)
                std::printf("check ok\n");
            else
                std::printf("check error %s\n", st.error().text().c_str());
            std::fflush(stdout);
            continue;
        }
        {
            std::lock_guard lk(mu);
            if (cmd == "set") {
                int c, a, s, w;
                std::string key;
                in >> c >> a >> s >> w >> key;
                wanted = {true, c != 0, a != 0, s != 0, w != 0, key};
            } else {
                wanted = {};
            }
        }
        auto st = listener->reload();
        if (st)
            std::printf("reload ok\n");
        else
            std::printf("reload error %s\n", st.error().text().c_str());
        std::fflush(stdout);
    }
    std::_Exit(0);
}
