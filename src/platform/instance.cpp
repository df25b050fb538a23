// The show request's wire form, shared by every platform's single-instance code.
#include "platform/instance.h"

namespace kv::platform {
namespace {

constexpr std::size_t kMaxStartupId = 256;

// The id shares one line with the command word, so a blank or line feed in it would change how the
// line reads. Bytes from 0x80 up fail whether char is signed (negative) or unsigned (above '~').
bool validStartupId(std::string_view id) {
    if (id.empty() || id.size() > kMaxStartupId) return false;
    for (char c : id)
        if (c <= ' ' || c > '~') return false;
    return true;
}

}  // namespace

std::string showRequestLine(std::string_view startupId) {
    std::string line = "show";
    if (validStartupId(startupId)) {
        line += ' ';
        line += startupId;
    }
    return line + "\n";
}

std::optional<std::string> parseShowRequest(std::string_view line) {
    if (line == "show") return std::string();
    if (!line.starts_with("show ")) return std::nullopt;
    std::string_view id = line.substr(5);
    // A bad id still leaves a valid request, just without an id.
    if (!validStartupId(id)) return std::string();
    return std::string(id);
}

}  // namespace kv::platform
