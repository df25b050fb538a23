#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/paths.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;

// Run by the test below in a copy of this binary: removes the copy it runs from, as a package
// upgrade replaces the running executable, and writes down what the program would take as
// its own path (what start at login would write).
TEST(ExecutablePath, ReportFromARemovedCopy) {
    const char* copy = std::getenv("KV_PATHS_COPY");
    const char* report = std::getenv("KV_PATHS_REPORT");
    if (!copy || !report) GTEST_SKIP() << "run by ExecutablePath.OfAReplacedFileIsItsPlainName";
    ASSERT_TRUE(fs::remove(copy));
    auto path = executablePath();
    ASSERT_TRUE(path.has_value());
    std::ofstream(report) << path->string();
}

TEST(ExecutablePath, OfAReplacedFileIsItsPlainName) {
    auto self = executablePath();
    ASSERT_TRUE(self.has_value());
    fs::path dir = fs::temp_directory_path() / ("kv-paths-" + std::to_string(getpid()));
    fs::create_directories(dir);
    // A name with a space, as "~/Games/My Tools/korvane" may be.
    fs::path copy = dir / "my korvane";
    fs::path report = dir / "report";
    fs::copy_file(*self, copy);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("KV_PATHS_COPY", copy.c_str(), 1);
        setenv("KV_PATHS_REPORT", report.c_str(), 1);
        execl(copy.c_str(), copy.c_str(), "--gtest_filter=ExecutablePath.ReportFromARemovedCopy",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::ifstream in(report);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, copy.string());
    EXPECT_FALSE(fs::exists(copy));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kv::platform
