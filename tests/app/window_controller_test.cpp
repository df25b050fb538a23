// The window controller: the page's window operations, the show-window loop and the main
// window's remembered place, with a recording host and recorded desktop calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/main_window.h"
#include "app/window_controller.h"
#include "fakes.h"
#include "support/recording_host.h"
#include "window_fakes.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using kvtest::hostCalls;
using kvtest::RecordingHost;
using platform::WindowRect;

struct Fixture {
    kvtest::FakeDesktop desktop;
    RecordingHost host;
    App app{std::make_shared<kvtest::ScriptedSource>(), ""};
    kvtest::WatchedApp watched{app, host};
    WindowController window{watched, options()};
    Fixture() {
        host.setNativeWindow(0x4200001);
        window.startup(host);
    }
    // A failed check must not leave the loop waiting in a held activation.
    ~Fixture() { desktop.release(); }
    WindowController::Options options() {
        WindowController::Options o;
        o.desktop = desktop.desktopCalls();
        o.openWindowSystem = [] { return std::unique_ptr<platform::WindowSystem>(); };
        return o;
    }
};

TEST(ShowWindowLoop, ShowsRestoresActivatesWithTheLaunchsStartupId) {
    Fixture f;
    f.window.setShowStartupId("launcher-1_TIME42");
    f.window.requestShowMainWindow();
    ASSERT_TRUE(f.desktop.waitCount("activate", 1));
    f.window.requestShowMainWindow();  // a later show has no startup id any more
    ASSERT_TRUE(f.desktop.waitCount("activate", 2));

    std::vector<std::string> expected = {"activate 69206017 launcher-1_TIME42",
                                         "activate 69206017 "};
    EXPECT_EQ(f.desktop.calls, expected);
    // The window was shown and restored before it was activated.
    EXPECT_EQ(hostCalls(f.host, "show"), 2);
    EXPECT_EQ(hostCalls(f.host, "unminimise"), 2);
    // The application heard of each show before the window was mapped.
    auto seen = f.watched.showsSeen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(std::count(seen[0].begin(), seen[0].end(), "show"), 0);
    EXPECT_EQ(std::count(seen[1].begin(), seen[1].end(), "show"), 1);
}

TEST(ShowWindowLoop, RequestsWhileBusyMakeOneMoreShow) {
    Fixture f;
    f.desktop.hold = true;
    f.window.requestShowMainWindow();
    ASSERT_TRUE(f.desktop.waitCount("activate", 1));
    for (int i = 0; i < 5; ++i)
        f.window.requestShowMainWindow();
    f.desktop.release();
    ASSERT_TRUE(f.desktop.waitCount("activate", 2));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(f.desktop.count("activate"), 2);
}

TEST(MainWindow, SavesOnceRestoresOnceAndActivatesWithTheStartupIdOnce) {
    kvtest::FakeDesktop desktop;
    RecordingHost host;
    host.setNativeWindow(0x4200001);
    MainWindow main(desktop.desktopCalls());
    main.savePlacement();  // no window yet: nothing is read
    EXPECT_FALSE(main.activate());
    main.attach(host);
    desktop.rect = WindowRect{100, 50, 1100, 760};
    main.savePlacement();
    desktop.rect = WindowRect{0, 0, 300, 300};
    main.savePlacement();  // the first save stands
    main.setStartupId("launcher-1_TIME42");
    main.restorePlacement();
    main.restorePlacement();  // used up
    EXPECT_TRUE(main.activate());
    EXPECT_TRUE(main.activate());
    std::vector<std::string> expected = {"rect", "place 69206017 100,50 1100x760",
                                         "activate 69206017 launcher-1_TIME42",
                                         "activate 69206017 "};
    EXPECT_EQ(desktop.calls, expected);
}

TEST(WindowPlacement, RestoreConsumesAndDropsSmallRectangles) {
    struct Case {
        std::optional<WindowRect> saved;
        bool applied;
    };
    for (auto c :
         {Case{WindowRect{10, 20, 200, 200}, true}, Case{WindowRect{10, 20, 150, 480}, false},
          Case{WindowRect{10, 20, 490, 199}, false}, Case{std::nullopt, false}}) {
        PlacementMemory m;
        m.save([&] { return c.saved; });
        auto r = m.take();
        EXPECT_EQ(r.has_value(), c.applied);
        EXPECT_FALSE(m.take().has_value()) << "a restore consumes the rectangle";
        // After a restore a new save is taken again.
        m.save([] { return WindowRect{0, 0, 400, 400}; });
        EXPECT_TRUE(m.take().has_value());
    }
}

TEST(WindowControl, CloseHidesUntilQuit) {
    App app(std::make_shared<kvtest::ScriptedSource>(), "");
    WindowController::Options o;
    o.openWindowSystem = [] { return std::unique_ptr<platform::WindowSystem>(); };
    WindowController window(app, o);
    // Without a host everything is a no-op and the maximised answers are false.
    EXPECT_FALSE(window.toggleFullscreen());
    EXPECT_FALSE(window.isFullscreen());
    window.minimise();
    window.dragWindow();
    EXPECT_EQ(window.copyText("x").error().text(), "app not ready");
    EXPECT_TRUE(app.shouldPreventClose());

    RecordingHost host;
    window.startup(host);
    EXPECT_TRUE(window.toggleFullscreen());
    EXPECT_TRUE(window.isFullscreen());
    EXPECT_FALSE(window.toggleFullscreen());
    window.minimise();
    window.hideToTray();
    window.dragWindow();
    EXPECT_TRUE(window.copyText("127.0.0.1:27015"));
    window.quit();
    EXPECT_FALSE(app.shouldPreventClose());
    window.quit();  // the preparation runs once; the host is asked again
    auto calls = host.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "quit"), 2);
    for (const char* c :
         {"maximise", "unmaximise", "minimise", "hide", "drag", "clipboard:127.0.0.1:27015"})
        EXPECT_NE(std::find(calls.begin(), calls.end(), c), calls.end()) << c;
}

}  // namespace
}  // namespace kv
