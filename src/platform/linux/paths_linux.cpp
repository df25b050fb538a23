#include <cstdlib>
#include <system_error>

#include "platform/paths.h"

namespace kv::platform {
namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The XDG config home itself.
std::filesystem::path xdgConfigHome() {
    std::filesystem::path p = env("XDG_CONFIG_HOME");
    if (!p.empty() && p.is_absolute()) return p;
    std::string home = env("HOME");
    if (!home.empty()) return std::filesystem::path(home) / ".config";
    return ".";
}

// An XDG base directory: the variable when it holds an absolute path, else $HOME/<fallback>,
// else a folder relative to the current directory.
std::filesystem::path xdgDir(const char* var, const char* homeFallback) {
    std::filesystem::path p = env(var);
    if (!p.empty() && p.is_absolute()) return p / "Korvane";
    std::string home = env("HOME");
    if (!home.empty()) return std::filesystem::path(home) / homeFallback / "Korvane";
    return "Korvane";
}

}  // namespace

std::filesystem::path stateDir() {
    return xdgDir("XDG_STATE_HOME", ".local/state");
}
std::filesystem::path configDir() {
    return xdgDir("XDG_CONFIG_HOME", ".config");
}
std::filesystem::path dataDir() {
    return xdgDir("XDG_DATA_HOME", ".local/share");
}

std::filesystem::path autostartDir() {
    return xdgConfigHome() / "autostart";
}

Result<std::filesystem::path> executablePath() {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message());
    // A package upgrade that replaced the running file leaves the kernel's " (deleted)" mark on
    // the name; the path the new file lives at is the one without it.
    std::string s = p.string();
    constexpr std::string_view kDeleted = " (deleted)";
    if (s.ends_with(kDeleted)) s.resize(s.size() - kDeleted.size());
    return std::filesystem::path(s);
}

std::string crashLogHint() {
    if (!env("XDG_STATE_HOME").empty()) return "$XDG_STATE_HOME/Korvane/crash.log";
    return "~/.local/state/Korvane/crash.log";
}

}  // namespace kv::platform
