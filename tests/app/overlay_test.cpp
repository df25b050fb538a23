// The overlay's placement arithmetic and game-window rules.
#include <gtest/gtest.h>

#include "app/overlay.h"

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
