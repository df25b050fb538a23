// The settings file, validation, the autostart entry and the settings operations of the App.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "app/app.h"
#include "app/bridge.h"
#include "app/settings.h"
#include "app/window_controller.h"
#include "fakes.h"
#include "support/recording_host.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A private XDG config and state home for each test.
class SettingsFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kv-settings-XXXXXX";
        root_ = mkdtemp(tmpl);
        for (const char* var : {"XDG_CONFIG_HOME", "XDG_STATE_HOME"}) {
            const char* v = std::getenv(var);
            saved_.emplace_back(var, v ? std::optional<std::string>(v) : std::nullopt);
        }
        setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    }
    void TearDown() override {
        for (auto& [var, v] : saved_) {
            if (v)
                setenv(var.c_str(), v->c_str(), 1);
            else
                unsetenv(var.c_str());
        }
        fs::remove_all(root_);
    }
    fs::path file() const { return root_ / "config/Korvane/settings.json"; }
    fs::path autostart() const { return root_ / "config/autostart/Korvane.desktop"; }
    std::string crashLog() const { return readFile(root_ / "state/Korvane/crash.log"); }

    fs::path root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

const char* kDefaultFile = R"({
  "start_with_pc": false,
  "overlay_hotkey": {
    "enabled": false,
    "ctrl": false,
    "alt": false,
    "shift": false,
    "win": false,
    "key": ""
  }
})";

TEST(SettingsFormat, DefaultFileIsByteExactAndRoundTrips) {
    EXPECT_EQ(encodeSettings({}), kDefaultFile);
    AppSettings s{true, {true, true, false, true, true, "F13"}};
    std::string text = encodeSettings(s);
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.find("\"key\": \"F13\"\n  }\n}"), std::string::npos);
    EXPECT_EQ(decodeSettings(text), s);
    // A key with quotes and a control character stays valid JSON.
    s.OverlayHotkey.Key = "a\"\\\x01";
    EXPECT_EQ(decodeSettings(encodeSettings(s))->OverlayHotkey.Key, s.OverlayHotkey.Key);
}

TEST(SettingsFormat, DecodingIsLenientButTypeStrict) {
    AppSettings f9;
    f9.OverlayHotkey = {true, true, false, false, false, "F9"};
    struct Case {
        const char* text;
        std::optional<AppSettings> want;
    } cases[] = {
        {R"({"overlay_hotkey":{"enabled":true,"ctrl":true,"key":" F9 "}})", f9},
        {R"({"start_with_pc":true,"extra":[1,2],"overlay_hotkey":null})", AppSettings{true, {}}},
        {"null", AppSettings{}},
        {"{}", AppSettings{}},
        {"not json", std::nullopt},
        {R"({"start_with_pc": true, "overlay_hot)", std::nullopt},  // cut off mid-write
        {"", std::nullopt},
        {R"({"overlay_hotkey":{"ctrl":"yes"}})", std::nullopt},
        {R"({"start_with_pc":1})", std::nullopt},
        {R"({"overlay_hotkey":{"key":5}})", std::nullopt},
        {R"({"overlay_hotkey":[]})", std::nullopt},
        {"[]", std::nullopt},
        {"{} {}", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decodeSettings(c.text), c.want) << c.text;
}

TEST(SettingsKeys, ValidationTexts) {
    const std::string modifierRule =
        "use at least one modifier (Ctrl, Alt, Shift, Super) or an F-key (F1\u2013F24)";
    struct Case {
        OverlayHotkeySettings h;
        std::string error;  // empty: valid
    } cases[] = {
        {{true, false, false, false, false, "A"}, modifierRule},
        {{true, false, false, false, false, "F13"}, ""},
        {{true, false, false, false, false, "f5"}, ""},
        {{true, false, false, false, false, "F25"}, modifierRule},
        {{true, true, false, false, false, "F25"}, "unsupported overlay hotkey key \"F25\""},
        {{true, false, true, false, false, "F0"}, "unsupported overlay hotkey key \"F0\""},
        {{true, false, false, true, false, "+"}, "unsupported overlay hotkey key \"+\""},
        {{true, false, false, false, true, "a\"b\n"},
         "unsupported overlay hotkey key \"a\\\"b\\n\""},
        {{true, true, false, false, false, ""}, "overlay hotkey needs a key"},
        {{true, false, false, false, true, "pagedown"}, ""},
        {{true, false, false, true, false, "A"}, ""},
        {{false, false, false, false, false, ""}, ""},
        {{false, false, false, false, false, "nonsense"}, ""},
    };
    for (const auto& c : cases) {
        Status st = validateOverlayHotkey(c.h);
        EXPECT_EQ(st ? "" : st.error().text(), c.error) << c.h.Key;
    }
}

TEST(SettingsKeys, NamesMapToPhysicalKeys) {
    struct Case {
        const char* name;
        const char* code;  // nullptr: not accepted
    } cases[] = {
        {" f5 ", "F5"},     {"F24", "F24"},       {"F 07x", "F7"},          {"F+3", "F3"},
        {"F25", nullptr},   {"F0", nullptr},      {"F-1", nullptr},         {"k", "KeyK"},
        {"7", "Digit7"},    {"PGDN", "PageDown"}, {"pagedown", "PageDown"}, {"RETURN", "Enter"},
        {"space", "Space"}, {"+", nullptr},       {"NUMPAD1", nullptr},     {"", nullptr},
        {"AB", nullptr},
    };
    for (const auto& c : cases) {
        auto code = physicalKeyFromName(c.name);
        if (c.code)
            EXPECT_EQ(code, std::optional<std::string>(c.code)) << c.name;
        else
            EXPECT_FALSE(code) << c.name;
    }
    EXPECT_EQ(overlayHotkeyChord({true, false, false, false, false, "K"}).error().text(),
              "use at least one modifier (Ctrl, Alt, Shift, Super) or an F-key (F1\u2013F24)");
    EXPECT_EQ(overlayHotkeyChord({false, true, true, false, false, "F25"}).error().text(),
              "unsupported key \"F25\"");
    auto alt = overlayHotkeyChord({false, false, true, false, false, "k"});
    ASSERT_TRUE(alt);
    EXPECT_EQ(*alt, (platform::HotkeyChord{false, true, false, false, "KeyK", "K"}));
}

TEST_F(SettingsFiles, LoadKeepsGoodFilesAndMovesUndecodableOnesAside) {
    EXPECT_EQ(loadSettings(), AppSettings{});  // no file

    writeFile(file(), R"({"overlay_hotkey":{"enabled":true,"alt":true,"key":" F9 "}})");
    EXPECT_EQ(loadSettings().OverlayHotkey.Key, "F9");
    EXPECT_TRUE(fs::exists(file()));

    for (const char* bad :
         {"not json", R"({"start_with_pc": tr)", R"({"overlay_hotkey":{"ctrl":"on"}})"}) {
        writeFile(file(), bad);
        EXPECT_EQ(loadSettings(), AppSettings{}) << bad;
        EXPECT_FALSE(fs::exists(file())) << bad;
        EXPECT_EQ(readFile(fs::path(file()) += ".bad"), bad);
    }
    EXPECT_NE(crashLog().find("cannot be decoded; moved to"), std::string::npos) << crashLog();

    // A file that cannot be read (here a folder in its place) stays where it is.
    fs::create_directories(file());
    EXPECT_EQ(loadSettings(), AppSettings{});
    EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(SettingsFiles, FailedSaveLeavesTheOldFileWhole) {
    AppSettings old{true, {true, true, true, false, false, "S"}};
    ASSERT_TRUE(saveSettings(old));
    EXPECT_EQ(readFile(file()), encodeSettings(old));

    // The file-size limit makes the write fail part way through, as a full disk would.
    AppSettings big;
    big.OverlayHotkey.Key = std::string(64 * 1024, 'x');
    struct rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = {4096, saved.rlim_max};
    setrlimit(RLIMIT_FSIZE, &small);
    Status st = saveSettings(big);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);

    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("File too large"), std::string::npos) << st.error().text();
    EXPECT_EQ(readFile(file()), encodeSettings(old));
    // No temporary file is left behind.
    int entries = 0;
    for (auto& e : fs::directory_iterator(file().parent_path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

// Dotfiles keep the settings as a link into a repository, and a careful user closes the file
// to others: a save replaces the link's target, keeps the link and keeps the mode.
TEST_F(SettingsFiles, SaveFollowsALinkAndKeepsTheMode) {
    fs::path dotfiles = file().parent_path().parent_path() / "dotfiles";
    fs::create_directories(dotfiles);
    fs::create_directories(file().parent_path());
    fs::path target = dotfiles / "korvane.json";
    writeFile(target, "{}");
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    fs::create_symlink("../dotfiles/korvane.json", file());

    AppSettings s{true, {true, false, true, false, false, "K"}};
    ASSERT_TRUE(saveSettings(s));
    EXPECT_TRUE(fs::is_symlink(file()));
    EXPECT_EQ(readFile(target), encodeSettings(s));
    EXPECT_EQ(loadSettings(), s);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The temporary file was made beside the target, and none is left in either folder.
    for (const auto& folder : {dotfiles, file().parent_path()})
        for (auto& e : fs::directory_iterator(folder))
            EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();

    // A new file gets the usual mode.
    fs::remove(file());
    ASSERT_TRUE(saveSettings(s));
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A save killed half-way leaves ".settings.json.XXXXXX"; the next start removes the old ones
// of ours and nothing else.
TEST_F(SettingsFiles, StartRemovesTemporaryFilesOfKilledSaves) {
    fs::create_directories(file().parent_path());
    fs::path dir = file().parent_path();
    auto make = [&](const std::string& name, std::chrono::minutes age) {
        writeFile(dir / name, "{\"start_with");
        fs::last_write_time(dir / name, fs::file_time_type::clock::now() - age);
    };
    make(".settings.json.a1B2c3", std::chrono::minutes(10));  // killed save
    make(".settings.json.Zz9Yy8", std::chrono::minutes(0));   // a save under way
    make(".settings.json.bak", std::chrono::minutes(10));     // not a name we make
    make(".other.json.a1B2c3", std::chrono::minutes(10));     // not ours
    make("settings.json.a1B2c3", std::chrono::minutes(10));   // not hidden: not ours
    loadSettings();
    EXPECT_FALSE(fs::exists(dir / ".settings.json.a1B2c3"));
    for (const char* kept : {".settings.json.Zz9Yy8", ".settings.json.bak", ".other.json.a1B2c3",
                             "settings.json.a1B2c3"})
        EXPECT_TRUE(fs::exists(dir / kept)) << kept;
}

TEST(Autostart, EntryQuotesThePath) {
    struct Case {
        const char* path;
        const char* exec;
    } cases[] = {
        {"/usr/games/korvane", R"(Exec="/usr/games/korvane")"},
        {"/opt/my apps/korvane", R"(Exec="/opt/my apps/korvane")"},
        {"/a\"b/k", R"(Exec="/a\\"b/k")"},
        {"/a$b`c/k", R"(Exec="/a\\$b\\`c/k")"},
        {"/a\\b/k", R"(Exec="/a\\\\b/k")"},
        {"/100%/k", R"(Exec=env "/100%%/k")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(autostartEntry(c.path),
                  std::string("[Desktop Entry]\nType=Application\nName=Korvane\n") + c.exec + "\n")
            << c.path;
}

// The desktop's own launcher runs the entry: a program in a folder whose name needs every kind
// of quoting starts, with no arguments.
TEST_F(SettingsFiles, LauncherRunsTheEntryWithoutArguments) {
    if (std::system("command -v gio >/dev/null 2>&1") != 0) GTEST_SKIP() << "no gio";
    fs::path dir = root_ / "a b\"c$d\\e%f`g";
    fs::create_directories(dir);
    fs::path marker = root_ / "ran.txt";
    fs::path prog = dir / "korvane";
    writeFile(prog, "#!/bin/sh\nprintf '%s\\n' \"$#:$0\" > '" + marker.string() + "'\n");
    fs::permissions(prog, fs::perms::owner_all);
    fs::path entry = root_ / "Korvane.desktop";
    writeFile(entry, autostartEntry(prog.string()));
    std::string cmd = "gio launch '" + entry.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << readFile(entry);
    for (int i = 0; i < 100 && !fs::exists(marker); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(readFile(marker), "0:" + prog.string() + "\n");
}

TEST_F(SettingsFiles, StartAtLoginWritesAndRemovesTheEntry) {
    ASSERT_TRUE(applyStartWithPC(false));  // missing: success
    ASSERT_TRUE(applyStartWithPC(true));
    std::string entry = readFile(autostart());
    EXPECT_NE(entry.find("Exec=\"" + fs::read_symlink("/proc/self/exe").string() + "\""),
              std::string::npos)
        << entry;
    ASSERT_TRUE(applyStartWithPC(false));
    EXPECT_FALSE(fs::exists(autostart()));
    // A folder in the entry's place cannot be replaced or removed.
    fs::create_directories(autostart() / "x");
    EXPECT_TRUE(applyStartWithPC(false).error().text().starts_with("remove autostart entry: "));
    EXPECT_TRUE(applyStartWithPC(true).error().text().starts_with("write autostart entry: "));
}

// A listener stand-in that answers reloads with a scripted result and records what it would grab.
struct FakeListener : platform::HotkeyListener {
    Hooks hooks;
    Status next;
    Status nextCheck;
    std::vector<std::optional<platform::HotkeyChord>> grabbed;
    std::vector<platform::HotkeyChord> checked;
    Status reload() override {
        auto w = hooks.wanted();
        grabbed.push_back(w ? *w : std::nullopt);
        return next;
    }
    Status check(const platform::HotkeyChord& chord) override {
        checked.push_back(chord);
        return nextCheck;
    }
};

TEST_F(SettingsFiles, SaveSettingsValidatesStoresAppliesAndReloads) {
    // The host outlives the window controller: the show-window loop may still be activating
    // the window through it when the test ends.
    kvtest::RecordingHost host;
    App app(std::make_shared<kvtest::ScriptedSource>(), "");
    WindowController window(app);
    // Before start-up there is no listener: the settings are kept, the reload's text returned.
    auto early =
        dispatch(app, window, "SaveSettings",
                 R"([{"start_with_pc":false,"overlay_hotkey":{"enabled":false,"key":" x "}}])");
    EXPECT_EQ(early.error().text(), "hotkey listener is still starting, try again in a moment");
    EXPECT_EQ(app.GetSettings().OverlayHotkey.Key, "x");

    FakeListener* fake = nullptr;
    app.setHotkeyStarter([&](platform::HotkeyListener::Hooks h) {
        auto l = std::make_unique<FakeListener>();
        l->hooks = std::move(h);
        fake = l.get();
        return l;
    });
    window.startup(host);
    app.startup(host);
    ASSERT_NE(fake, nullptr);

    // Invalid: nothing changes.
    auto bad = dispatch(app, window, "SaveSettings",
                        R"([{"start_with_pc":true,"overlay_hotkey":{"enabled":true,"key":"A"}}])");
    EXPECT_EQ(bad.error().text(),
              "use at least one modifier (Ctrl, Alt, Shift, Super) or an F-key (F1\u2013F24)");
    EXPECT_FALSE(fs::exists(autostart()));
    EXPECT_EQ(app.GetSettings().OverlayHotkey.Key, "x");

    ASSERT_TRUE(dispatch(
        app, window, "SaveSettings",
        R"([{"start_with_pc":true,"overlay_hotkey":{"enabled":true,"ctrl":true,"alt":true,"key":" s "}}])"));
    EXPECT_TRUE(fs::exists(autostart()));
    AppSettings want{true, {true, true, true, false, false, "s"}};
    EXPECT_EQ(app.GetSettings(), want);
    EXPECT_EQ(readFile(file()), encodeSettings(want));
    ASSERT_FALSE(fake->grabbed.empty());
    EXPECT_EQ(fake->grabbed.back(), (platform::HotkeyChord{true, true, false, false, "KeyS", "S"}));
    EXPECT_EQ(json::parse(*dispatch(app, window, "GetSettings", "[]"))["overlay_hotkey"]["key"],
              "s");

    // Suspended: nothing is wanted; resumed: the chord again.
    ASSERT_TRUE(dispatch(app, window, "SetOverlayHotkeySuspended", "[true]"));
    EXPECT_EQ(fake->grabbed.back(), std::nullopt);
    ASSERT_TRUE(dispatch(app, window, "SetOverlayHotkeySuspended", "[false]"));
    EXPECT_TRUE(fake->grabbed.back().has_value());
    EXPECT_FALSE(dispatch(app, window, "SetOverlayHotkeySuspended", "[\"yes\"]"));

    // The dialog keeps the hotkey suspended while it saves: the new chord is tried on its own,
    // and one that is taken changes nothing, in memory, on disk or in what is grabbed.
    ASSERT_TRUE(dispatch(app, window, "SetOverlayHotkeySuspended", "[true]"));
    std::string taken =
        "Hotkey registration failed \u2014 this hotkey may already be used by another program";
    fake->nextCheck = fail(taken);
    size_t reloads = fake->grabbed.size();
    auto refused = dispatch(
        app, window, "SaveSettings",
        R"([{"start_with_pc":false,"overlay_hotkey":{"enabled":true,"shift":true,"key":"F2"}}])");
    EXPECT_EQ(refused.error().text(), taken);
    ASSERT_FALSE(fake->checked.empty());
    EXPECT_EQ(fake->checked.back(), (platform::HotkeyChord{false, false, true, false, "F2", "F2"}));
    EXPECT_EQ(app.GetSettings(), want);
    EXPECT_EQ(readFile(file()), encodeSettings(want));
    EXPECT_EQ(fake->grabbed.size(), reloads);
    // A disabled hotkey is not tried.
    size_t checks = fake->checked.size();
    ASSERT_TRUE(dispatch(
        app, window, "SaveSettings",
        R"([{"start_with_pc":true,"overlay_hotkey":{"enabled":false,"shift":true,"key":"F2"}}])"));
    EXPECT_EQ(fake->checked.size(), checks);
    ASSERT_TRUE(dispatch(app, window, "SetOverlayHotkeySuspended", "[false]"));

    // A grab the system refuses at the reload (taken between the check and the grab) is still
    // reported; the new settings stay in memory and on disk.
    fake->nextCheck = {};
    fake->next = fail(taken);
    auto late = dispatch(
        app, window, "SaveSettings",
        R"([{"start_with_pc":false,"overlay_hotkey":{"enabled":true,"shift":true,"key":"F2"}}])");
    EXPECT_EQ(late.error().text(), taken);
    EXPECT_EQ(app.GetSettings().OverlayHotkey.Key, "F2");
    EXPECT_FALSE(fs::exists(autostart()));

    // Wrong shapes are refused before anything is done.
    EXPECT_FALSE(dispatch(app, window, "SaveSettings", "[]"));
    EXPECT_FALSE(dispatch(app, window, "SaveSettings", R"([{"start_with_pc":"yes"}])"));

    // OpenSettings shows the window and pushes the current settings.
    ASSERT_TRUE(dispatch(app, window, "OpenSettings", "[]"));
    auto pushed = host.events("open-settings");
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(json::parse(pushed[0].payload)["overlay_hotkey"]["key"], "F2");
    // The show goes through the show-window loop.
    EXPECT_TRUE(host.waitForCall("show"));
}

TEST_F(SettingsFiles, StartupSyncsTheAutostartEntryWithTheLoadedSettings) {
    writeFile(autostart(), "[Desktop Entry]\nExec=/old/place/korvane\n");
    {
        kvtest::RecordingHost host;
        App app(std::make_shared<kvtest::ScriptedSource>(), "");  // no settings file: off
        app.setHotkeyStarter(
            [](platform::HotkeyListener::Hooks) { return std::make_unique<FakeListener>(); });
        app.startup(host);
        EXPECT_FALSE(fs::exists(autostart()));
    }
    ASSERT_TRUE(saveSettings(AppSettings{true, {}}));
    kvtest::RecordingHost host;
    App app(std::make_shared<kvtest::ScriptedSource>(), "");
    app.setHotkeyStarter(
        [](platform::HotkeyListener::Hooks) { return std::make_unique<FakeListener>(); });
    app.startup(host);
    EXPECT_NE(readFile(autostart()).find("Exec=\"" + fs::read_symlink("/proc/self/exe").string()),
              std::string::npos);
}

}  // namespace
}  // namespace kv
