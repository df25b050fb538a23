#include "core/crashlog.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "platform/dialog.h"
#include "platform/local_time.h"
#include "platform/paths.h"

namespace kv {

std::string rfc3339Local(std::chrono::system_clock::time_point t) {
    platform::LocalTime local = platform::localTime(std::chrono::system_clock::to_time_t(t));
    char buf[40];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local.fields);
    std::string out(buf, n);
    long off = local.utcOffsetSec;
    if (off == 0) return out + "Z";
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    return out + buf;
}

std::string clockLocal(std::chrono::system_clock::time_point t) {
    platform::LocalTime local = platform::localTime(std::chrono::system_clock::to_time_t(t));
    char buf[16];
    std::size_t n = std::strftime(buf, sizeof buf, "%H:%M:%S", &local.fields);
    return std::string(buf, n);
}

void logCrash(const std::string& text) {
    try {
        std::filesystem::path dir = platform::stateDir();
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        std::string line =
            "[" + rfc3339Local(std::chrono::system_clock::now()) + "] " + text + "\n";
        if (FILE* f = std::fopen((dir / "crash.log").c_str(), "a")) {
            std::fwrite(line.data(), 1, line.size(), f);
            std::fclose(f);
        }
    } catch (...) {
        // The crash log is the last resort; there is nowhere left to report its own failure.
    }
}

void showFatalError(const std::string& text) {
    logCrash(text);
    platform::showErrorDialog(kProductName, text);
}

std::string crashGuardText(const std::string& failure) {
    return "The app crashed on startup.\n\n" + failure + "\n\nSee " + platform::crashLogHint();
}

}  // namespace kv
