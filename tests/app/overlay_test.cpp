// The overlay: its placement arithmetic and game-window rules, and the window controller's
// toggles, shows and joins with the overlay on a fake desktop.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/bridge.h"
#include "app/overlay.h"
#include "app/window_controller.h"
#include "fakes.h"
#include "support/recording_host.h"
#include "window_fakes.h"

namespace kv {
namespace {

using platform::ProcessImage;
using platform::WindowFacts;
using platform::WindowRect;

TEST(OverlayPlacement, TargetRectangle) {
    struct Case {
        WindowRect game;
        int w, h;
        std::optional<WindowRect> want;
    } cases[] = {
        {{0, 0, 1920, 1080}, 1100, 760, WindowRect{410, 160, 1100, 760}},
        {{100, 50, 800, 600}, 1100, 760, WindowRect{112, 62, 776, 576}},
        {{30, 40, 650, 500}, 1100, 760, WindowRect{30, 40, 650, 500}},  // its own full size
        {{0, 0, 1200, 700}, 1100, 760, WindowRect{50, 12, 1100, 676}},
        {{0, 0, 1600, 1000}, 500, 400, WindowRect{250, 120, 1100, 760}},  // too small: 1100 × 760
        {{0, 0, 639, 1000}, 1100, 760, std::nullopt},
        {{0, 0, 1000, 479}, 1100, 760, std::nullopt},
        {{-1920, 0, 1921, 1081},
         1100,
         760,
         WindowRect{-1510, 160, 1100, 760}},  // halves round down
    };
    for (const auto& c : cases)
        EXPECT_EQ(overlayTargetRectSized(c.game, c.w, c.h), c.want)
            << c.game.x << "," << c.game.y << " " << c.game.width << "x" << c.game.height;
    EXPECT_EQ(preferredOverlaySize(WindowRect{0, 0, 900, 620}), std::make_pair(900, 620));
    EXPECT_EQ(preferredOverlaySize(WindowRect{0, 0, 639, 900}), std::make_pair(1100, 760));
    EXPECT_EQ(preferredOverlaySize(std::nullopt), std::make_pair(1100, 760));
    // A game moved by 3 pixels keeps the overlay where it is; by 5 it is moved.
    WindowRect at{410, 160, 1100, 760};
    EXPECT_TRUE(nearlySameRect(at, {413, 157, 1096, 764}));
    EXPECT_FALSE(nearlySameRect(at, {415, 160, 1100, 760}));
}

TEST(OverlayPlacement, MonitorsAndCoveredWindows) {
    std::vector<WindowRect> two = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
    EXPECT_EQ(monitorOf({1800, 100, 400, 300}, two), two[1]);  // most of it on the second
    EXPECT_EQ(monitorOf({1700, 100, 400, 300}, two), two[0]);
    EXPECT_EQ(monitorOf({5000, 5000, 10, 10}, two), two[0]);  // on none: the first
    EXPECT_EQ(monitorOf({0, 0, 10, 10}, {}), std::nullopt);

    struct Case {
        WindowRect r, area, want;
    } cases[] = {
        {{410, 160, 1100, 760}, {0, 0, 1920, 1080}, {410, 160, 1100, 760}},   // inside already
        {{1410, 160, 1100, 760}, {0, 0, 1920, 1080}, {820, 160, 1100, 760}},  // off the right
        {{-50, -20, 1100, 760}, {0, 0, 1920, 1080}, {0, 0, 1100, 760}},
        {{1920, 500, 1100, 760}, {1920, 0, 1280, 1024}, {1920, 264, 1100, 760}},
        {{0, 0, 1100, 760}, {0, 0, 1024, 600}, {0, 0, 1024, 600}},  // larger: shrunk
    };
    for (const auto& c : cases)
        EXPECT_EQ(keepInside(c.r, c.area), c.want) << c.r.x << "," << c.r.y;

    WindowRect main{100, 100, 1100, 760};
    EXPECT_TRUE(covers({0, 0, 1920, 1080}, main));
    EXPECT_TRUE(covers(main, main));
    EXPECT_FALSE(covers({0, 0, 1199, 1080}, main));
    EXPECT_FALSE(covers({101, 0, 1920, 1080}, main));
}

TEST(OverlayGameWindow, UsableWindowsAndTheGamesProcess) {
    auto facts = [](bool mapped, bool minimised, int w, int h) {
        WindowFacts f;
        f.mapped = mapped;
        f.minimised = minimised;
        f.rect = {0, 0, w, h};
        return std::optional<WindowFacts>(f);
    };
    EXPECT_TRUE(isUsableGameWindow(facts(true, false, 320, 240)));
    EXPECT_FALSE(isUsableGameWindow(facts(true, false, 319, 240)));
    EXPECT_FALSE(isUsableGameWindow(facts(true, false, 320, 239)));
    EXPECT_FALSE(isUsableGameWindow(facts(false, false, 1920, 1080)));
    EXPECT_FALSE(isUsableGameWindow(facts(true, true, 1920, 1080)));
    EXPECT_FALSE(isUsableGameWindow(std::nullopt));

    struct Case {
        ProcessImage image;
        const char* wmClass;
        bool game;
    } cases[] = {
        {{true, "cs2", "/home/u/.steam/cs2"}, "", true},
        {{true, "wine64-preloader", "C:\\Games\\cs2.exe"}, "", true},
        {{true, "wine64-preloader", "Z:/steam/CSGO.EXE"}, "", true},
        {{true, "wine64-preloader", "C:\\Games\\notcs2.exe"}, "cs2", false},
        {{true, "cs2.sh", "./cs2.sh"}, "cs2", false},
        {{false, "", ""}, "cs2", true},  // a sandbox hides the process: the class decides
        {{false, "", ""}, "firefox", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isGameProcess(c.image, c.wmClass), c.game)
            << c.image.exeName << " " << c.image.argv0;
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// Windows of a fake desktop: the main window (1) is mapped while the host shows it; the game
// (2) is a fullscreen window that is active unless the main window was activated.
struct FakeWindows : platform::WindowSystem {
    std::mutex mu;
    std::condition_variable cv;
    bool mainMapped = false;
    bool mainMinimised = false;
    bool gateOpen = true;  // while closed, the first look at the main window waits
    bool waiting = false;
    platform::NativeWindow active = 2;
    int mainLooks = 0;           // reads of the main window's state
    bool mainBelowGame = false;  // the stacking order lists the main window under the game
    bool gameFullscreen = false;
    WindowRect gameRect{0, 0, 1920, 1080};
    std::vector<WindowRect> screens{{0, 0, 1920, 1080}};
    std::vector<std::string> log;

    platform::NativeWindow activeWindow() override {
        std::lock_guard lk(mu);
        return active;
    }
    std::vector<platform::NativeWindow> stackingTopFirst() override {
        std::lock_guard lk(mu);
        if (mainBelowGame) return {2, 1};
        return {2};
    }
    std::optional<WindowFacts> facts(platform::NativeWindow w) override {
        std::unique_lock lk(mu);
        WindowFacts f;
        if (w == 1) {
            ++mainLooks;
            waiting = true;
            cv.notify_all();
            cv.wait(lk, [&] { return gateOpen; });
            waiting = false;
            f.mapped = mainMapped;
            f.minimised = mainMinimised;
            f.rect = {0, 0, 1100, 760};
        } else {
            f.mapped = true;
            f.rect = gameRect;
            f.fullscreen = gameFullscreen;
        }
        return f;
    }
    void setFullscreen(platform::NativeWindow w, bool on) override {
        std::lock_guard lk(mu);
        gameFullscreen = on;
        log.push_back((on ? "fullscreen " : "not-fullscreen ") + std::to_string(w));
    }
    std::vector<WindowRect> monitors() override {
        std::lock_guard lk(mu);
        return screens;
    }
    void setAbove(platform::NativeWindow w, bool above) override {
        std::lock_guard lk(mu);
        log.push_back((above ? "above " : "not-above ") + std::to_string(w));
    }
    void moveResize(platform::NativeWindow w, WindowRect r) override {
        std::lock_guard lk(mu);
        log.push_back("move " + std::to_string(w) + " " + std::to_string(r.x) + "," +
                      std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
                      std::to_string(r.height));
    }
    void activate(platform::NativeWindow w, std::uint32_t) override {
        std::lock_guard lk(mu);
        active = w;
        log.push_back("activate " + std::to_string(w));
    }
    bool waitMapped(platform::NativeWindow, std::chrono::milliseconds) override { return true; }
    bool waitActive(platform::NativeWindow w, std::chrono::milliseconds) override {
        return activeWindow() == w;
    }
};

struct FakeHost : kvtest::RecordingHost {
    FakeWindows* ws = nullptr;
    std::vector<std::optional<platform::OverlayPlacement>> placements;  // guarded by ws->mu
    std::uint64_t nativeWindow() override { return 1; }
    void setOverlayPlacement(std::optional<platform::OverlayPlacement> p) override {
        bool map = false;
        {
            std::lock_guard lk(ws->mu);
            placements.push_back(p);
            map = p && (!ws->mainMapped || ws->mainMinimised);
        }
        // Placed as an overlay, the window is shown.
        if (map) {
            show();
            unminimise();
        }
    }
    void show() override {
        RecordingHost::show();
        std::lock_guard lk(ws->mu);
        ws->mainMapped = true;
    }
    void hide() override {
        RecordingHost::hide();
        std::lock_guard lk(ws->mu);
        ws->mainMapped = false;
    }
    void unminimise() override {
        RecordingHost::unminimise();
        std::lock_guard lk(ws->mu);
        ws->mainMinimised = false;
    }
};

// The window controller with a fake desktop, its overlay opened at start-up as in the
// program; the saved placement's reads and moves are recorded.
struct OverlayFixture {
    std::unique_ptr<FakeWindows> owned = std::make_unique<FakeWindows>();
    FakeWindows* ws = owned.get();
    FakeHost host;
    std::mutex placeMu;
    std::vector<std::string> placed;  // guarded by placeMu
    App app{std::make_shared<kvtest::ScriptedSource>(), ""};
    kvtest::WatchedApp watched{app, host};
    std::unique_ptr<WindowController> window;

    OverlayFixture() {
        host.ws = ws;
        WindowController::Options o;
        o.desktop.activate = [](std::uint64_t, std::string_view, std::chrono::milliseconds) {
            return true;
        };
        o.desktop.rect = [](std::uint64_t) {
            return std::optional<WindowRect>({40, 30, 1000, 700});
        };
        o.desktop.place = [this](std::uint64_t, const WindowRect& r) {
            std::lock_guard lk(placeMu);
            placed.push_back(std::to_string(r.x) + "," + std::to_string(r.y) + " " +
                             std::to_string(r.width) + "x" + std::to_string(r.height));
        };
        o.openWindowSystem = [this]() -> std::unique_ptr<platform::WindowSystem> {
            return std::move(owned);
        };
        window = std::make_unique<WindowController>(watched, o);
        window->startup(host);
    }
    ~OverlayFixture() {
        {
            std::lock_guard lk(ws->mu);
            ws->gateOpen = true;
        }
        ws->cv.notify_all();
        window.reset();  // the loop ends before the fake desktop it calls
    }
    template <class Pred>
    bool wait(Pred pred) {
        for (int i = 0; i < 500 && !pred(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return pred();
    }
    int hostCalls(const std::string& name) { return kvtest::hostCalls(host, name); }
    // Holds the show-window loop at its first look at the main window after the next press.
    void pressAndHold(std::uint32_t time) {
        {
            std::lock_guard lk(ws->mu);
            ws->gateOpen = false;
        }
        window->onHotkeyPressed(time);
        std::unique_lock lk(ws->mu);
        ASSERT_TRUE(ws->cv.wait_for(lk, std::chrono::seconds(10), [&] { return ws->waiting; }));
    }
    void openGate() {
        {
            std::lock_guard lk(ws->mu);
            ws->gateOpen = true;
        }
        ws->cv.notify_all();
    }
};

TEST(OverlayToggle, PressesDuringABusyToggleCoalesceByParity) {
    OverlayFixture f;
    FakeWindows* ws = f.ws;
    // First press: the show-window loop stops at its first look at the main window.
    f.pressAndHold(100);
    // Three more presses while it is busy.
    for (int i = 0; i < 3; ++i)
        f.window->onHotkeyPressed(101 + i);
    f.openGate();

    // Shown once over the game, then the three presses toggle once: hidden, game active.
    ASSERT_TRUE(f.wait([&] { return f.hostCalls("hide") == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(f.hostCalls("show"), 1);
    EXPECT_EQ(f.hostCalls("hide"), 1);
    EXPECT_EQ(f.host.events("overlay-opened").size(), 1u);
    std::lock_guard lk(ws->mu);
    EXPECT_EQ(ws->active, 2u);
    std::vector<std::string> want = {"above 1",     "move 1 410,160 1100x760",
                                     "activate 1",  "not-above 1",
                                     "not-above 1", "activate 2"};
    EXPECT_EQ(ws->log, want);
}

// The first overlay over a window still in the user's place (shown or minimised) remembers
// that place, and a show of the main window (the tray's Open) puts it back there; a window
// that was hidden to the tray keeps the overlay's place.
TEST(OverlayToggle, ShowingTheWindowAfterAnOverlayPutsItBackWhereItWas) {
    struct Case {
        const char* what;
        bool mapped, minimised;
        int presses;  // handled one at a time
        std::vector<std::string> placed;
    } cases[] = {
        {"minimised", false, true, 1, {"40,30 1000x700"}},
        {"hidden to the tray", false, false, 1, {}},
        {"minimised, opened twice", false, true, 3, {"40,30 1000x700"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OverlayFixture f;
        {
            std::lock_guard lk(f.ws->mu);
            f.ws->mainMapped = c.mapped;
            f.ws->mainMinimised = c.minimised;
        }
        for (int i = 0; i < c.presses; ++i) {
            f.window->onHotkeyPressed(100 + i);
            ASSERT_TRUE(f.wait([&] {
                return f.host.events("overlay-opened").size() +
                           static_cast<std::size_t>(f.hostCalls("hide")) ==
                       static_cast<std::size_t>(i + 1);
            }));
        }
        f.window->requestShowMainWindow();
        ASSERT_TRUE(f.wait([&] { return f.hostCalls("show") == (c.presses + 1) / 2 + 1; }));
        std::lock_guard lk(f.placeMu);
        EXPECT_EQ(f.placed, c.placed);
    }
}

// Presses made during a toggle are carried out together as one more toggle: four of them
// leave the overlay shown (placed over the game again), they do not flip it four times.
TEST(OverlayToggle, TogglesCountedDuringOneToggleBringTheLoopBackOnce) {
    OverlayFixture f;
    f.pressAndHold(100);
    for (int i = 0; i < 4; ++i)
        f.window->onHotkeyPressed(101 + i);
    f.openGate();
    ASSERT_TRUE(f.wait([&] { return f.host.events("overlay-opened").size() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(f.host.events("overlay-opened").size(), 2u);
    EXPECT_EQ(f.hostCalls("show"), 1);
    EXPECT_EQ(f.hostCalls("hide"), 0);
    // The application heard of both shows, the first before the window was mapped.
    auto seen = f.watched.showsSeen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(std::count(seen[0].begin(), seen[0].end(), "show"), 0);
}

// A window that is mapped but hidden behind the fullscreen game is not in front of the user:
// the first press shows the overlay, it does not "hide" what nobody sees.
TEST(OverlayToggle, AWindowCoveredByTheGameCountsAsHidden) {
    for (bool covered : {true, false}) {
        SCOPED_TRACE(covered ? "covered" : "in front");
        OverlayFixture f;
        {
            std::lock_guard lk(f.ws->mu);
            f.ws->mainMapped = true;
            f.ws->mainBelowGame = covered;
        }
        f.window->onHotkeyPressed(100);
        ASSERT_TRUE(f.wait([&] {
            return static_cast<int>(f.host.events("overlay-opened").size()) + f.hostCalls("hide") ==
                   1;
        }));
        EXPECT_EQ(f.host.events("overlay-opened").size(), covered ? 1u : 0u);
    }
}

// The overlay floats as the game's dialog at its rectangle, kept on the game's monitor; the
// game is fullscreen again after it even where the window manager dropped that state; the
// tray's Open makes the window a normal one again.
TEST(OverlayToggle, FloatsAsTheGamesDialogAndLeavesTheGameFullscreen) {
    OverlayFixture f;
    {
        std::lock_guard lk(f.ws->mu);
        f.ws->gameFullscreen = true;
        f.ws->gameRect = {1000, 0, 1920, 1080};  // partly off the only monitor
    }
    f.window->onHotkeyPressed(100);
    ASSERT_TRUE(f.wait([&] { return f.host.events("overlay-opened").size() == 1; }));
    {
        std::lock_guard lk(f.ws->mu);
        ASSERT_EQ(f.host.placements.size(), 1u);
        EXPECT_EQ(f.host.placements[0],
                  (platform::OverlayPlacement{2, WindowRect{820, 160, 1100, 760}}));
        EXPECT_EQ(f.ws->log[1], "move 1 820,160 1100x760");
        f.ws->gameFullscreen = false;  // taken out of fullscreen while the overlay was up
    }
    f.window->onHotkeyPressed(101);
    ASSERT_TRUE(f.wait([&] { return f.hostCalls("hide") == 1; }));
    ASSERT_TRUE(f.wait([&] {
        std::lock_guard lk(f.ws->mu);
        return f.ws->gameFullscreen;
    }));
    {
        std::lock_guard lk(f.ws->mu);
        EXPECT_EQ(f.ws->log.back(), "fullscreen 2");
        EXPECT_EQ(f.ws->log[f.ws->log.size() - 2], "activate 2");
    }

    // Again, and the game stays fullscreen by itself: it is not asked again.
    f.window->onHotkeyPressed(102);
    ASSERT_TRUE(f.wait([&] { return f.host.events("overlay-opened").size() == 2; }));
    f.window->onHotkeyPressed(103);
    ASSERT_TRUE(f.wait([&] { return f.hostCalls("hide") == 2; }));
    {
        std::lock_guard lk(f.ws->mu);
        EXPECT_EQ(std::count(f.ws->log.begin(), f.ws->log.end(), "fullscreen 2"), 1);
    }

    f.window->requestShowMainWindow();
    ASSERT_TRUE(f.wait([&] {
        std::lock_guard lk(f.ws->mu);
        return !f.host.placements.empty() && !f.host.placements.back().has_value();
    }));
}

TEST(OverlayJoin, JoinLeavesAShownOverlayFirst) {
    OverlayFixture f;
    int hidesAtOpen = -1;
    f.app.setLinkOpener([&](const std::string&) -> Status {
        hidesAtOpen = f.hostCalls("hide");
        return {};
    });
    auto looks = [&] {
        std::lock_guard lk(f.ws->mu);
        return f.ws->mainLooks;
    };

    // Overlay mode off: the window is not even asked.
    ASSERT_TRUE(dispatch(f.app, *f.window, "Connect", R"(["127.20.1.1:27015"])"));
    EXPECT_EQ(hidesAtOpen, 0);
    EXPECT_EQ(looks(), 0);

    // Shown over the game: it leaves before the game is started.
    f.window->onHotkeyPressed(100);
    ASSERT_TRUE(f.wait([&] { return f.host.events("overlay-opened").size() == 1; }));
    ASSERT_TRUE(dispatch(f.app, *f.window, "ConnectServer", R"([7, "127.20.1.1:27015"])"));
    EXPECT_EQ(hidesAtOpen, 1);

    // In overlay mode but minimised meanwhile: left alone.
    f.window->onHotkeyPressed(101);
    ASSERT_TRUE(f.wait([&] { return f.host.events("overlay-opened").size() == 2; }));
    {
        std::lock_guard lk(f.ws->mu);
        f.ws->mainMinimised = true;
    }
    ASSERT_TRUE(dispatch(f.app, *f.window, "Connect", R"(["127.20.1.1:27015"])"));
    EXPECT_EQ(hidesAtOpen, 1);
    EXPECT_EQ(f.hostCalls("hide"), 1);
}

}  // namespace
}  // namespace kv
