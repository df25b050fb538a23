#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/crashlog.h"
#include "core/startup.h"
#include "state_folder.h"

namespace kv {
namespace {

// Points the state folder (and the time zone) somewhere of the test's own for its duration.
class CrashLogTest : public PrivateStateFolder {
  protected:
    void SetUp() override {
        PrivateStateFolder::SetUp();
        const char* tz = std::getenv("TZ");
        oldTZ_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    }
    void TearDown() override {
        if (oldTZ_)
            setenv("TZ", oldTZ_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        PrivateStateFolder::TearDown();
    }
    std::string log() {
        std::ifstream f(file());
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    std::optional<std::string> oldTZ_;
};

TEST_F(CrashLogTest, AppendsTimestampedRecordsCreatingTheFolder) {
    setenv("TZ", "UTC", 1);
    tzset();
    logCrash("hub stream panic: boom");
    logCrash("two\nlines");
    std::string text = log();
    std::regex record(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] hub stream panic: boom\n)"
                      R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] two\nlines\n)");
    EXPECT_TRUE(std::regex_match(text, record)) << text;
}

TEST_F(CrashLogTest, LocalTimeCarriesItsOffset) {
    setenv("TZ", "CET-1", 1);  // one hour east of UTC, no daylight saving
    tzset();
    auto t = std::chrono::system_clock::from_time_t(1740848645);  // 2025-03-01 17:04:05 UTC
    EXPECT_EQ(rfc3339Local(t), "2025-03-01T18:04:05+01:00");
    EXPECT_EQ(clockLocal(t), "18:04:05");
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(rfc3339Local(t), "2025-03-01T17:04:05Z");
    setenv("TZ", "XYZ+3:30", 1);
    tzset();
    EXPECT_EQ(rfc3339Local(t), "2025-03-01T13:34:05-03:30");
}

TEST_F(CrashLogTest, NeverFails) {
    // The state folder is a file: nothing can be written, and nothing is reported.
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "state") << "in the way";
    EXPECT_NO_THROW(logCrash("lost"));
    EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / "state"));
}

TEST(FatalTexts, GuardAndStartUp) {
    std::string guard = crashGuardText("bad_alloc");
    EXPECT_TRUE(guard.starts_with("The app crashed on startup.\n\nbad_alloc\n\nSee ")) << guard;
    EXPECT_NE(guard.find("Korvane/crash.log"), std::string::npos);
    std::string start = startupFailureText("cannot open display");
    EXPECT_TRUE(start.starts_with("Failed to start Korvane.\n\ncannot open display\n\n")) << start;
    EXPECT_NE(start.find("WebKitGTK"), std::string::npos);
}

}  // namespace
}  // namespace kv
