// The crash log stays small whatever is logged: records of one shape are counted rather than
// written within a minute, a record is cut, and a full file makes way for a new one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/crashlog.h"
#include "state_folder.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

class CrashLogLimits : public PrivateStateFolder {
  protected:
    // The records of a file without their time stamps.
    std::vector<std::string> records(const char* name = "crash.log") const {
        std::ifstream f(file(name));
        std::vector<std::string> out;
        std::string line;
        while (std::getline(f, line))
            out.push_back(line.substr(line.find("] ") + 2));
        return out;
    }
};

TEST_F(CrashLogLimits, RecordsOfOneShapeAreCountedWithinAMinute) {
    auto t0 = std::chrono::steady_clock::now();
    // One bad record in every delta: the same text apart from its numbers.
    for (int i = 0; i < 12'345; ++i)
        logCrashAt("hub delta: skipped 1 of " + std::to_string(30 + i % 7) + " records",
                   t0 + i * 1ms);
    logCrashAt("hub read: i/o timeout", t0 + 13s);
    EXPECT_EQ(records(), (std::vector<std::string>{"hub delta: skipped 1 of 30 records",
                                                   "hub read: i/o timeout"}));
    // The shape comes back after its minute: what was counted, then the record itself.
    logCrashAt("hub delta: skipped 2 of 31 records", t0 + 61s);
    logCrashAt("hub delta: skipped 1 of 32 records", t0 + 62s);
    auto r = records();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[2], "\u2026 (repeated 12,344 times) hub delta: skipped 1 of 33 records");
    EXPECT_EQ(r[3], "hub delta: skipped 2 of 31 records");
    // A text that differs in words is another record.
    logCrashAt("hub delta: skipped 1 of 32 servers", t0 + 63s);
    EXPECT_EQ(records().size(), 5u);
}

TEST_F(CrashLogLimits, ShapesPushedOutWriteTheirCounts) {
    auto t0 = std::chrono::steady_clock::now();
    logCrashAt("first kind 1", t0);
    logCrashAt("first kind 2", t0 + 1s);
    logCrashAt("first kind 3", t0 + 2s);
    // As many other shapes as are remembered push the first out, with its count.
    for (std::size_t i = 0; i < kCrashLogShapes; ++i)
        logCrashAt("other " + std::string(i + 1, 'x'), t0 + 3s);
    auto r = records();
    ASSERT_EQ(r.size(), 1 + kCrashLogShapes + 1);
    EXPECT_EQ(r[0], "first kind 1");
    EXPECT_EQ(r[kCrashLogShapes], "\u2026 (repeated 2 times) first kind 3");
    EXPECT_EQ(r.back(), "other " + std::string(kCrashLogShapes, 'x'));
}

TEST_F(CrashLogLimits, AFullFileBecomesTheOlderOneAndRecordsAreCut) {
    auto t0 = std::chrono::steady_clock::now();
    // Records of different shapes (letters, not digits), each cut to 4 KiB: 1.5 MiB in all.
    const std::size_t n = (3u << 19) / kCrashLogMaxRecordBytes;
    for (std::size_t i = 0; i < n; ++i) {
        std::string text(kCrashLogMaxRecordBytes * 2, 'a' + char(i % 26));
        text[0] = char('a' + i / 26 % 26);
        text[1] = char('a' + i / 676 % 26);
        logCrashAt(text, t0 + i * 1ms);
    }
    auto current = std::filesystem::file_size(file());
    auto older = std::filesystem::file_size(file("crash.log.1"));
    EXPECT_LE(current, kCrashLogMaxBytes);
    EXPECT_LE(older, kCrashLogMaxBytes);
    EXPECT_GT(older, kCrashLogMaxBytes - 8 * 1024);
    EXPECT_GT(current + older, std::uintmax_t(3u << 19));
    auto r = records("crash.log.1");
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[0].size(), kCrashLogMaxRecordBytes + 3);  // and "…"
    EXPECT_TRUE(r[0].ends_with("\u2026"));
    // 2.6 MB more: the older file now holds only these, and there are never more than two.
    for (std::size_t i = 0; i < 900; ++i)
        logCrashAt(
            "second round " + std::string(3000, 'a' + char(i % 26)) + std::string(i / 26 + 1, 'z'),
            t0 + 10s + i * 1ms);
    EXPECT_LE(std::filesystem::file_size(file()), kCrashLogMaxBytes);
    EXPECT_TRUE(records("crash.log.1")[0].starts_with("second round"));
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(file().parent_path()))
        files += e.is_regular_file();
    EXPECT_EQ(files, 2u);
}

}  // namespace
}  // namespace kv
