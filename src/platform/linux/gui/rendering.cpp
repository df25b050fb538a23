/*
 * Lists a directory for render nodes and turns the result, together with two WebKit environment
 * variables, into a choice of painting path.
 */
#include "rendering.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace kv::platform::gui {

bool hasUsableRenderNode(const std::filesystem::path& driDir) {
    std::error_code ec;
    // With ec, a missing directory gives an empty range, hence false, where the plain constructor
    // would throw.
    for (const auto& entry : std::filesystem::directory_iterator(driDir, ec)) {
        if (!entry.path().filename().string().starts_with("renderD")) continue;
        if (::access(entry.path().c_str(), R_OK | W_OK) == 0) return true;
    }
    return false;
}

bool preferPaintingWithoutCompositing(const std::filesystem::path& driDir) {
    if (std::getenv("WEBKIT_FORCE_COMPOSITING_MODE") ||
        std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE")) {
        return false;
    }
    return !hasUsableRenderNode(driDir);
}

}  // namespace kv::platform::gui
