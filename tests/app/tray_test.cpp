// The tray icon's menu and what its clicks do, with a recording host.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "app/app.h"
#include "app/window_controller.h"
#include "fakes.h"
#include "support/recording_host.h"
#include "window_fakes.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using kvtest::hostCalls;
using platform::TrayAction;

// Member order matters: options() runs while window is being initialised and reads desktop, so
// desktop must already exist. Destruction goes in reverse, so window is gone before the exits
// counter that its exitProcess callback writes to.
struct Fixture {
    kvtest::FakeDesktop desktop;
    kvtest::RecordingHost host;
    App app{std::make_shared<kvtest::ScriptedSource>(), ""};
    std::atomic<int> exits{0};
    WindowController window{app, options()};
    Fixture() {
        // The handle is in place before startup gets the host.
        host.setNativeWindow(0x4200001);
        window.startup(host);
    }
    WindowController::Options options() {
        WindowController::Options o;
        o.desktop = desktop.desktopCalls();
        o.openWindowSystem = [] { return std::unique_ptr<platform::WindowSystem>(); };
        // Counts the exit instead of ending the test process, so a test can tell one exit from
        // two.
        o.exitProcess = [this] { ++exits; };
        // Kept well under the 300 ms pause of the quit test, which relies on the delay having run
        // out by then.
        o.quitDelay = 100ms;
        o.minimiseWait = 300ms;
        return o;
    }
};

TEST(Tray, MenuAndTooltipTexts) {
    Fixture f;
    auto t = f.window.trayOptions();
    EXPECT_EQ(t.tooltip, "Korvane \u2014 click to open, right-click for menu");
    // ASSERT, not EXPECT: with fewer entries the indexing below would read past the end of the
    // menu.
    ASSERT_EQ(t.menu.size(), 5u);
    EXPECT_EQ(t.menu[0].title + "|" + t.menu[0].tooltip, "Open|Show Korvane");
    EXPECT_EQ(t.menu[1].title + "|" + t.menu[1].tooltip,
              "Quick join|Join the best server of the current list");
    EXPECT_EQ(t.menu[1].action, TrayAction::QuickJoin);
    EXPECT_EQ(t.menu[2].title + "|" + t.menu[2].tooltip, "Settings|Open settings");
    EXPECT_EQ(t.menu[3].title, "");  // separator
    EXPECT_EQ(t.menu[4].title + "|" + t.menu[4].tooltip, "Quit|Quit Korvane");
    EXPECT_EQ(t.menu[4].action, TrayAction::Quit);
}

TEST(Tray, QuickJoinShowsTheWindowAndAsksThePage) {
    Fixture f;
    f.window.startTray();
    f.window.trayOptions().onAction(TrayAction::QuickJoin);
    // Waits for the event instead of checking at once, so the click need not be finished when
    // onAction returns.
    ASSERT_TRUE(f.host.waitFor([](auto& ev) {
        return std::any_of(ev.begin(), ev.end(), [](auto& e) { return e.name == "quick-join"; });
    }));
    EXPECT_TRUE(f.desktop.waitCount("activate", 1));
}

TEST(Tray, EveryClickIsCarriedOutAndQuitActsOnce) {
    Fixture f;
    f.window.startTray();
    // One copy of the options serves the whole test, so the same callback is also called after
    // shutdown.
    auto t = f.window.trayOptions();
    // Clicks arrive back to back on the UI thread; none is dropped.
    for (int i = 0; i < 3; ++i)
        t.onAction(TrayAction::Settings);
    // The count must reach exactly 3, one event per click; clicks merged into one would leave it
    // at 1 and the wait would fail.
    ASSERT_TRUE(f.host.waitFor([](auto& ev) {
        return std::count_if(ev.begin(), ev.end(),
                             [](auto& e) { return e.name == "open-settings"; }) == 3;
    }));
    // The page gets the current settings to fill the dialog with.
    EXPECT_TRUE(nlohmann::json::parse(f.host.events("open-settings").at(0).payload)
                    .contains("overlay_hotkey"));
    ASSERT_TRUE(f.desktop.waitCount("activate", 1));

    EXPECT_TRUE(f.app.shouldPreventClose());
    t.onAction(TrayAction::Quit);
    t.onAction(TrayAction::Quit);
    // The deadline bounds the poll, so a missing exit fails the check below instead of hanging the
    // test.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (f.exits.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    // Three times quitDelay: a second exit started by the second Quit click would have been
    // counted by now.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(f.exits.load(), 1) << "the watchdog ends the process once";
    EXPECT_EQ(hostCalls(f.host, "quit"), 1);
    EXPECT_FALSE(f.app.shouldPreventClose());

    // After the host's shutdown no click does anything.
    f.window.shutdown();
    // Drops the three events recorded above, so the final check sees only what comes after
    // shutdown.
    f.host.clear();
    t.onAction(TrayAction::Settings);
    // An event that must not come cannot be waited for, hence a fixed pause.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(f.host.events("open-settings").empty());
}

TEST(Tray, WithoutATrayHostTheWindowIsNeverHiddenAway) {
    struct Case {
        bool trayInUse;
        bool embedded;
        bool wmMinimises;  // the window leaves the screen when asked to minimise
        const char* closeDoes;
    };
    for (auto c : {Case{false, false, true, "hide"}, Case{true, true, true, "hide"},
                   Case{true, false, true, "minimise"},
                   // A tiling window manager ignores the request: the close quits.
                   Case{true, false, false, "quit"}}) {
        // A fresh fixture per case, so the last recorded host call belongs to this case alone.
        Fixture f;
        if (c.trayInUse) f.window.startTray();
        auto t = f.window.trayOptions();
        if (c.embedded) t.onEmbedded(true, true);
        std::thread wm;
        // Plays the window manager: once minimise is asked for, the window becomes invisible. It
        // runs beside hideToTray so that the window can vanish while that call is still in
        // progress.
        if (c.trayInUse && !c.embedded && c.wmMinimises)
            wm = std::thread([&] {
                if (f.host.waitForCall("minimise", 2s)) f.host.setVisible(false);
            });
        f.window.hideToTray();
        // Joined before the checks, since the thread uses f, and destroying a joinable std::thread
        // terminates the process.
        if (wm.joinable()) wm.join();
        EXPECT_EQ(f.host.calls().back(), c.closeDoes) << c.trayInUse << c.embedded;
        // wmMinimises doubles as the expected value: it is false only in the last row, where the
        // close quits and closing is no longer prevented.
        EXPECT_EQ(f.app.shouldPreventClose(), c.wmMinimises);
    }

    // The tray goes away: a window hidden in it comes back, a visible one is left alone.
    Fixture f;
    f.window.startTray();
    auto t = f.window.trayOptions();
    t.onEmbedded(true, true);
    t.onEmbedded(false, true);
    std::this_thread::sleep_for(200ms);
    // Losing the tray with the second argument true must activate nothing; the zero here also
    // means the activation awaited below comes from the second pair of calls.
    EXPECT_EQ(f.desktop.count("activate"), 0);
    t.onEmbedded(true, false);
    t.onEmbedded(false, false);
    EXPECT_TRUE(f.desktop.waitCount("activate", 1));
}

TEST(Tray, MinimiseThatTheWindowManagerIgnoresGoesToTheTray) {
    struct Case {
        bool trayEmbedded;
        bool wmMinimises;
        const char* lastCall;
    };
    for (auto c : {Case{true, true, "minimise"}, Case{true, false, "hide"},
                   // With no tray to come back from, the window stays where it is.
                   Case{false, false, "minimise"}}) {
        Fixture f;
        // The tray is started in each case; only onEmbedded tells the controller that an icon is
        // really shown, so the last row has a started tray with no place for it.
        f.window.startTray();
        if (c.trayEmbedded) f.window.trayOptions().onEmbedded(true, true);
        std::thread wm;
        if (c.wmMinimises)
            wm = std::thread([&] {
                if (f.host.waitForCall("minimise", 2s)) f.host.setVisible(false);
            });
        f.window.minimise();
        if (wm.joinable()) wm.join();
        EXPECT_EQ(f.host.calls().back(), c.lastCall) << c.trayEmbedded << c.wmMinimises;
        EXPECT_EQ(f.exits.load(), 0);
    }
}

}  // namespace
}  // namespace kv
