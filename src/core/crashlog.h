// The crash log: one timestamped line per record, appended from any thread; it never fails.
// It stays small whatever a directory sends: a record of the same shape as one written within
// the last minute (the same text apart from its numbers) is counted rather than written, and
// the count goes out as "… (repeated N times) <the latest text>" when the shape comes back after
// that minute or is pushed out of the records remembered. A record is cut to 4 KiB, and a file
// that would pass 1 MiB becomes crash.log.1 (replacing the older one) and a new one is begun.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace kv {

inline constexpr const char* kProductName = "Korvane";

inline constexpr std::size_t kCrashLogMaxBytes = 1u << 20;
inline constexpr std::size_t kCrashLogMaxRecordBytes = 4096;
inline constexpr std::chrono::seconds kCrashLogRepeatWindow{60};
// Shapes remembered at once; the oldest goes (with its count) when a new one comes.
inline constexpr std::size_t kCrashLogShapes = 16;

void logCrash(const std::string& text);
// logCrash at a given moment of the steady clock (tests step through the repeat window).
void logCrashAt(const std::string& text, std::chrono::steady_clock::time_point now);
// Logs the text and shows it in the fatal error dialog.
void showFatalError(const std::string& text);
// The text the start-up guard shows for an unhandled failure.
std::string crashGuardText(const std::string& failure);

// RFC 3339 local time with seconds and the UTC offset, Z for an offset of zero.
std::string rfc3339Local(std::chrono::system_clock::time_point t);
// HH:MM:SS, 24-hour local time.
std::string clockLocal(std::chrono::system_clock::time_point t);

}  // namespace kv
