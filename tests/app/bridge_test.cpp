/*
 * Drives the App through its text interface: dispatch takes an operation name and a JSON array of
 * arguments, and gives back JSON text or an error. One test pins the exact list of callable names
 * and checks that internal names are refused. The other takes one App and one WindowController
 * from before startup to after it, so its calls build on each other: the clipboard works once the
 * recording host is attached, and the initial state is expected to hold the server the refresh
 * before it fetched.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/bridge.h"
#include "app/window_controller.h"
#include "fakes.h"
#include "support/recording_host.h"

namespace kv {
namespace {

using json = nlohmann::json;

TEST(Bridge, ExposesExactlyTheBoundOperations) {
    std::vector<std::string> want = {"CancelSeatWait",
                                     "Connect",
                                     "ConnectServer",
                                     "CopyText",
                                     "DragWindow",
                                     "GetInitialState",
                                     "GetLatencyHistory",
                                     "GetServerDetail",
                                     "GetSettings",
                                     "HideToTray",
                                     "IsFullscreen",
                                     "Minimize",
                                     "OpenSettings",
                                     "OpenURL",
                                     "QueryServersByAddress",
                                     "Quit",
                                     "RefreshFilterOptions",
                                     "RefreshServerDetail",
                                     "RefreshServers",
                                     "ReportVisibleServers",
                                     "SaveSettings",
                                     "SetOverlayHotkeySuspended",
                                     "ToggleFullscreen",
                                     "WaitForSlot"};
    // The vectors are compared element by element, so boundOperations() has to give its names in
    // byte order and without duplicates. A newly bound operation fails here until it is added to
    // the list.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(boundOperations(), want);
    App app(std::make_shared<kvtest::ScriptedSource>(), "");
    WindowController window(app);
    for (const char* internal : {"buildUIState", "mergeServers", "applyHubUpdate", "startup", ""})
        EXPECT_EQ(dispatch(app, window, internal, "[]").error().text(),
                  std::string("unknown operation: ") + internal);
}

TEST(Bridge, ResultsAndErrors) {
    auto src = std::make_shared<kvtest::ScriptedSource>();
    src->next = std::vector<Server>{kvtest::server(1, "127.0.0.1:27015")};
    App app(src, "http://127.0.0.1:9780");
    kvtest::RecordingHost host;  // outlives the window controller, which may call it
    WindowController window(app);

    // Before start-up: window answers are false, the clipboard is "app not ready".
    EXPECT_EQ(*dispatch(app, window, "IsFullscreen", "[]"), "false");
    // An empty argument text is accepted like an empty array.
    EXPECT_EQ(*dispatch(app, window, "ToggleFullscreen", ""), "false");
    EXPECT_EQ(dispatch(app, window, "CopyText", R"(["x"])").error().text(), "app not ready");
    // An operation without a result answers with JSON null, even before startup.
    EXPECT_EQ(*dispatch(app, window, "Minimize", "[]"), "null");

    window.startup(host);
    app.startup(host);
    EXPECT_EQ(*dispatch(app, window, "CopyText", R"(["127.0.0.1:27015"])"), "null");
    // This looks at the last recorded call, so it has to follow the copy directly.
    EXPECT_EQ(host.calls().back(), "clipboard:127.0.0.1:27015");
    EXPECT_EQ(*dispatch(app, window, "ToggleFullscreen", "[]"), "true");

    auto refreshed = json::parse(*dispatch(app, window, "RefreshServers", "[]"));
    EXPECT_EQ(refreshed["count"], 1);
    auto initial = json::parse(*dispatch(app, window, "GetInitialState", "[]"));
    EXPECT_EQ(initial["servers"][0]["address"], "127.0.0.1:27015");
    auto filters = json::parse(*dispatch(app, window, "RefreshFilterOptions", "[]"));
    EXPECT_EQ(filters["api_base"], "http://127.0.0.1:9780");

    // Bad arguments are errors, never crashes.
    EXPECT_FALSE(dispatch(app, window, "CopyText", "{}"));
    // Well-formed JSON still fails on a wrong type: here a number stands where a string is needed,
    // and below it sits inside the list of addresses. The last case is not JSON at all.
    EXPECT_FALSE(dispatch(app, window, "CopyText", "[5]"));
    EXPECT_FALSE(dispatch(app, window, "ReportVisibleServers", R"([[1]])"));
    EXPECT_FALSE(dispatch(app, window, "GetInitialState", "[garbage"));

    // The settings answer in the settings file's shape (no file here: the defaults).
    auto settings = json::parse(*dispatch(app, window, "GetSettings", "[]"));
    EXPECT_EQ(settings["start_with_pc"], false);
    EXPECT_EQ(settings["overlay_hotkey"]["key"], "");
}

}  // namespace
}  // namespace kv
