// The show-window loop, the main window's control and the tray's clicks, with a recording
// host and recorded window calls.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/single_instance.h"
#include "fakes.h"
#include "support/recording_host.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using kvtest::RecordingHost;
using platform::TrayAction;
using platform::WindowBounds;

// Records the desktop's window calls; activation can be held to keep the loop busy.
struct FakeWindows {
    // Activation runs on the App's loop while the test thread counts and releases, so both sides
    // take this lock.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> calls;
    std::optional<WindowBounds> rect;
    // While true, an activation stays inside its call, and with it the loop that made it.
    bool hold = false;

    // The hooks keep a pointer to this object, so it must outlive the App they are given to.
    App::WindowSystem system() {
        App::WindowSystem ws;
        ws.activate = [this](std::uint64_t w, std::string_view id, std::chrono::milliseconds) {
            std::unique_lock lk(mu);
            // Recorded before the wait, so a test can see that a held activation has begun. The
            // wait gives up the lock meanwhile, which lets count and release get in.
            calls.push_back("activate " + std::to_string(w) + " " + std::string(id));
            cv.notify_all();
            cv.wait(lk, [&] { return !hold; });
            return true;
        };
        ws.rect = [this](std::uint64_t) {
            std::lock_guard lk(mu);
            calls.push_back("rect");
            return rect;
        };
        // Bounds are edges, but the record shows position and size: {100, 50, 1200, 810} becomes
        // "100,50 1100x760".
        ws.place = [this](std::uint64_t w, const WindowBounds& r) {
            std::lock_guard lk(mu);
            calls.push_back("place " + std::to_string(w) + " " + std::to_string(r.left) + "," +
                            std::to_string(r.top) + " " + std::to_string(r.right - r.left) + "x" +
                            std::to_string(r.bottom - r.top));
        };
        return ws;
    }
    int count(const std::string& prefix) {
        std::lock_guard lk(mu);
        return static_cast<int>(std::count_if(calls.begin(), calls.end(),
                                              [&](auto& c) { return c.rfind(prefix, 0) == 0; }));
    }
    // True once there are at least n matching calls. Tests that need an exact number wait a little
    // longer and then use count.
    bool waitCount(const std::string& prefix, int n, std::chrono::milliseconds t = 5s) {
        auto deadline = std::chrono::steady_clock::now() + t;
        while (count(prefix) < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    void release() {
        std::lock_guard lk(mu);
        hold = false;
        cv.notify_all();
    }
};

// Members are destroyed in reverse order, so the App goes first, while the windows and host it
// calls still exist. The destructor body runs before that and frees a held loop.
struct Fixture {
    FakeWindows windows;
    RecordingHost host;
    App app{std::make_shared<kvtest::ScriptedSource>(), ""};
    Fixture() {
        app.setWindowSystem(windows.system());
        // 0x4200001 is 69206017 in decimal, the number in the recorded calls.
        host.setNativeWindow(0x4200001);
        app.startup(host);
    }
    // A failed check must not leave the loop waiting in a held activation.
    ~Fixture() { windows.release(); }
};

// Matches the whole entry, unlike FakeWindows::count, which matches a prefix.
int hostCalls(const RecordingHost& h, const std::string& name) {
    auto c = h.calls();
    return static_cast<int>(std::count(c.begin(), c.end(), name));
}

TEST(ShowWindowLoop, ShowsRestoresActivatesWithTheLaunchsStartupId) {
    Fixture f;
    f.windows.rect = WindowBounds{100, 50, 1200, 810};
    f.app.saveMainWindowPlacement();
    f.windows.rect = WindowBounds{0, 0, 300, 300};
    f.app.saveMainWindowPlacement();  // the first save stands

    f.app.setShowStartupId("launcher-1_TIME42");
    f.app.requestShowMainWindow();
    ASSERT_TRUE(f.windows.waitCount("activate", 1));
    f.app.requestShowMainWindow();  // a later show has no startup id any more
    ASSERT_TRUE(f.windows.waitCount("activate", 2));

    // One "rect" for two saves: the second does not even ask for the bounds while a rectangle is
    // stored. The first show uses up both the rectangle and the startup id, so the second has no
    // "place" and its activation ends in a space with an empty id.
    std::vector<std::string> expected = {"rect", "place 69206017 100,50 1100x760",
                                         "activate 69206017 launcher-1_TIME42",
                                         "activate 69206017 "};
    EXPECT_EQ(f.windows.calls, expected);
    // The window was shown and restored before it was activated.
    EXPECT_EQ(hostCalls(f.host, "show"), 2);
    EXPECT_EQ(hostCalls(f.host, "unminimise"), 2);
}

TEST(ShowWindowLoop, RequestsWhileBusyMakeOneMoreShow) {
    Fixture f;
    f.windows.hold = true;
    f.app.requestShowMainWindow();
    // The loop must be inside the first activation before the five requests are made; otherwise
    // some could merge into the first show.
    ASSERT_TRUE(f.windows.waitCount("activate", 1));
    for (int i = 0; i < 5; ++i)
        f.app.requestShowMainWindow();
    f.windows.release();
    ASSERT_TRUE(f.windows.waitCount("activate", 2));
    // Leaves time for a wrong third show to appear, as waitCount is already content with two.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(f.windows.count("activate"), 2);
}

TEST(ShowWindowLoop, TogglesCountedDuringOneToggleBringTheLoopBackOnce) {
    Fixture f;
    std::mutex mu;
    std::vector<int> batches;
    std::atomic<bool> busy{true};
    App::OverlayHooks hooks;
    // The hook gets the number of presses since the last call. Only its first call blocks, and it
    // does so after giving up the lock, so seen() can still read the batches.
    hooks.toggleOverlay = [&](int n) {
        bool first;
        {
            std::lock_guard lk(mu);
            batches.push_back(n);
            first = batches.size() == 1;
        }
        while (first && busy.load())
            std::this_thread::sleep_for(1ms);
    };
    f.app.setOverlayHooks(hooks);
    f.app.requestOverlayToggle();
    auto seen = [&] {
        std::lock_guard lk(mu);
        return batches.size();
    };
    // Presses made before the first toggle has begun could be counted into its batch and spoil the
    // expected 1 and 4.
    while (seen() == 0)
        std::this_thread::sleep_for(1ms);
    for (int i = 0; i < 4; ++i)
        f.app.requestOverlayToggle();  // presses during the toggle
    busy = false;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (seen() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(200ms);
    std::lock_guard lk(mu);
    // Unlike show requests, presses are counted and not merged into one: four during the first
    // toggle arrive as a single call with 4.
    EXPECT_EQ(batches, (std::vector<int>{1, 4}));
}

TEST(WindowPlacement, RestoreConsumesAndDropsSmallRectangles) {
    struct Case {
        std::optional<WindowBounds> saved;
        bool applied;
    };
    // The first rectangle is 200 by 200 and is kept. The second is 150 wide and the third 199
    // high, so both are dropped, however large the other side is.
    for (auto c :
         {Case{WindowBounds{10, 20, 210, 220}, true}, Case{WindowBounds{10, 20, 160, 500}, false},
          Case{WindowBounds{10, 20, 500, 219}, false}, Case{std::nullopt, false}}) {
        PlacementMemory m;
        m.save([&] { return c.saved; });
        auto r = m.take();
        EXPECT_EQ(r.has_value(), c.applied);
        // This holds for dropped rectangles too: the take that refuses one also clears it, and the
        // save below is not blocked by it.
        EXPECT_FALSE(m.take().has_value()) << "a restore consumes the rectangle";
        // After a restore a new save is taken again.
        m.save([] { return WindowBounds{0, 0, 400, 400}; });
        EXPECT_TRUE(m.take().has_value());
    }
}

TEST(SecondStart, TriesUntilTheRunningInstanceAnswers) {
    struct Case {
        int pulseOkAt;     // round (1-based) at which pulse first succeeds; 0 never
        int activateOkAt;  // same for the direct activation
        bool reached;
        int pulses, activations, sleeps;
    };
    // A round tries the pulse, then the direct activation if that failed, then sleeps if both
    // failed. With the pulse succeeding in round 4, three full rounds fail first: 4 pulses, 3
    // activations, 3 sleeps. With activation succeeding in round 2 there is one sleep. If nothing
    // answers, it gives up after 30 rounds of 100 ms, about 3 s, sleeping after the last one too.
    for (auto c : {Case{1, 0, true, 1, 0, 0}, Case{4, 0, true, 4, 3, 3}, Case{0, 2, true, 2, 2, 1},
                   Case{0, 0, false, 30, 30, 30}}) {
        int pulses = 0, activations = 0, sleeps = 0;
        NotifyOps ops;
        // The counter is raised before the comparison, so rounds start at 1 and a case value of 0
        // can never match.
        ops.pulse = [&] { return ++pulses == c.pulseOkAt; };
        ops.activate = [&] { return ++activations == c.activateOkAt; };
        ops.sleep = [&](std::chrono::milliseconds d) {
            EXPECT_EQ(d, 100ms);
            ++sleeps;
        };
        EXPECT_EQ(notifyExistingInstance(ops), c.reached);
        EXPECT_EQ(pulses, c.pulses);
        EXPECT_EQ(activations, c.activations);
        EXPECT_EQ(sleeps, c.sleeps);
    }
}

TEST(Tray, MenuAndTooltipTexts) {
    App app(std::make_shared<kvtest::ScriptedSource>(), "");
    auto t = app.trayOptions();
    EXPECT_EQ(t.tooltip, "Korvane \u2014 click to open, right-click for menu");
    ASSERT_EQ(t.menu.size(), 4u);
    EXPECT_EQ(t.menu[0].title + "|" + t.menu[0].tooltip, "Open|Show Korvane");
    EXPECT_EQ(t.menu[1].title + "|" + t.menu[1].tooltip, "Settings|Open settings");
    EXPECT_EQ(t.menu[2].title, "");  // separator
    EXPECT_EQ(t.menu[3].title + "|" + t.menu[3].tooltip, "Quit|Quit Korvane");
    EXPECT_EQ(t.menu[3].action, TrayAction::Quit);
}

TEST(Tray, EveryClickIsCarriedOutAndQuitActsOnce) {
    Fixture f;
    std::atomic<int> exits{0};
    // Replaces the action that would end the process with a counter, and shortens the delay to 100
    // ms so that the test can watch it fire.
    f.app.setQuitWatchdog([&] { ++exits; }, 100ms);
    f.app.startTray();
    // The test calls these callbacks directly in place of a tray, and keeps them beyond stopTray
    // to try a late click.
    auto t = f.app.trayOptions();
    // Clicks arrive back to back on the UI thread; none is dropped.
    for (int i = 0; i < 3; ++i)
        t.onAction(TrayAction::Settings);
    ASSERT_TRUE(f.host.waitFor([](auto& ev) {
        return std::count_if(ev.begin(), ev.end(),
                             [](auto& e) { return e.name == "open-settings"; }) == 3;
    }));
    // The page gets the current settings to fill the dialog with.
    EXPECT_TRUE(nlohmann::json::parse(f.host.events("open-settings").at(0).payload)
                    .contains("overlay_hotkey"));
    // A settings click also brings the window to the front, not just the event to the page.
    ASSERT_TRUE(f.windows.waitCount("activate", 1));

    EXPECT_TRUE(f.app.shouldPreventClose());
    // The second click comes while the first quit is under way; it must neither ask the host to
    // quit again nor start another watchdog.
    t.onAction(TrayAction::Quit);
    t.onAction(TrayAction::Quit);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (exits.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    // Three times the watchdog's delay, enough for a second firing to show up.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(exits.load(), 1) << "the watchdog ends the process once";
    EXPECT_EQ(hostCalls(f.host, "quit"), 1);
    // Closing is held back until a quit has been asked for, and must then be let through or the
    // quit would be stopped.
    EXPECT_FALSE(f.app.shouldPreventClose());

    // After the host's shutdown no click does anything.
    f.app.stopTray();
    // Drops the three earlier events, which would otherwise hide whether the late click sent one.
    f.host.clear();
    t.onAction(TrayAction::Settings);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(f.host.events("open-settings").empty());
}

// A window hidden without an embedded tray icon could not be brought back by a click. So with the
// tray started but not embedded, HideToTray minimises; with the tray not started, or embedded, it
// hides.
TEST(Tray, WithoutATrayHostTheWindowIsNeverHiddenAway) {
    struct Case {
        bool trayInUse;
        bool embedded;
        const char* closeDoes;
    };
    for (auto c :
         {Case{false, false, "hide"}, Case{true, true, "hide"}, Case{true, false, "minimise"}}) {
        Fixture f;
        if (c.trayInUse) f.app.startTray();
        auto t = f.app.trayOptions();
        if (c.embedded) t.onEmbedded(true, true);
        f.app.HideToTray();
        EXPECT_EQ(f.host.calls().back(), c.closeDoes) << c.trayInUse << c.embedded;
    }

    // The tray goes away: a window hidden in it comes back, a visible one is left alone.
    Fixture f;
    f.app.startTray();
    auto t = f.app.trayOptions();
    t.onEmbedded(true, true);
    // The first argument says whether the icon is embedded, the second whether the window is
    // visible. Losing the tray with a visible window must cause no activation; the second pair
    // repeats it with a hidden window, which must come back.
    t.onEmbedded(false, true);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(f.windows.count("activate"), 0);
    t.onEmbedded(true, false);
    t.onEmbedded(false, false);
    EXPECT_TRUE(f.windows.waitCount("activate", 1));
}

}  // namespace
}  // namespace kv
