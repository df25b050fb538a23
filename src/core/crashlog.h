// The crash log: one timestamped line per record, appended from any thread; it never fails.
#pragma once

#include <chrono>
#include <string>

namespace kv {

inline constexpr const char* kProductName = "Korvane";

void logCrash(const std::string& text);
// Logs the text and shows it in the fatal error dialog.
void showFatalError(const std::string& text);
// The text the start-up guard shows for an unhandled failure.
std::string crashGuardText(const std::string& failure);

// RFC 3339 local time with seconds and the UTC offset, Z for an offset of zero.
std::string rfc3339Local(std::chrono::system_clock::time_point t);
// HH:MM:SS, 24-hour local time.
std::string clockLocal(std::chrono::system_clock::time_point t);

}  // namespace kv
