// Stand-ins for the window side's tests: recorded desktop calls on the main window, and the
// application seen through AppForWindow with its shows recorded.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/window_controller.h"
#include "support/recording_host.h"

namespace kvtest {

// Records the desktop's calls on the main window; activation can be held to keep the loop busy.
struct FakeDesktop {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> calls;
    std::optional<kv::platform::WindowRect> rect;
    bool hold = false;

    kv::DesktopCalls desktopCalls() {
        kv::DesktopCalls d;
        d.activate = [this](std::uint64_t w, std::string_view id, std::chrono::milliseconds) {
            std::unique_lock lk(mu);
            calls.push_back("activate " + std::to_string(w) + " " + std::string(id));
            cv.notify_all();
            cv.wait(lk, [&] { return !hold; });
            return true;
        };
        d.rect = [this](std::uint64_t) {
            std::lock_guard lk(mu);
            calls.push_back("rect");
            return rect;
        };
        d.place = [this](std::uint64_t w, const kv::platform::WindowRect& r) {
            std::lock_guard lk(mu);
            calls.push_back("place " + std::to_string(w) + " " + std::to_string(r.x) + "," +
                            std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
                            std::to_string(r.height));
        };
        return d;
    }
    int count(const std::string& prefix) {
        std::lock_guard lk(mu);
        return static_cast<int>(std::count_if(calls.begin(), calls.end(),
                                              [&](auto& c) { return c.rfind(prefix, 0) == 0; }));
    }
    bool waitCount(const std::string& prefix, int n,
                   std::chrono::milliseconds t = std::chrono::seconds(5)) {
        auto deadline = std::chrono::steady_clock::now() + t;
        while (count(prefix) < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    void release() {
        std::lock_guard lk(mu);
        hold = false;
        cv.notify_all();
    }
};

// The real application as the window side sees it, with every beforeShow recorded: the number
// of window calls the host had seen at that moment.
struct WatchedApp : kv::AppForWindow {
    WatchedApp(kv::App& a, const RecordingHost& h) : app(a), host(h) {}
    kv::AppSettings GetSettings() override { return app.GetSettings(); }
    void prepareQuit() override { app.prepareQuit(); }
    bool shouldPreventClose() override { return app.shouldPreventClose(); }
    void beforeShow() override {
        {
            std::lock_guard lk(mu);
            shows.push_back(host.calls());
        }
        app.beforeShow();
    }
    // The host's calls at each beforeShow.
    std::vector<std::vector<std::string>> showsSeen() {
        std::lock_guard lk(mu);
        return shows;
    }

    kv::App& app;
    const RecordingHost& host;
    std::mutex mu;
    std::vector<std::vector<std::string>> shows;  // guarded by mu
};

inline int hostCalls(const RecordingHost& h, const std::string& name) {
    auto c = h.calls();
    return static_cast<int>(std::count(c.begin(), c.end(), name));
}

}  // namespace kvtest
