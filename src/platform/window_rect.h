// A window's outer rectangle in screen coordinates, as every window interface here takes and
// gives it.
#pragma once

namespace kv::platform {

struct WindowRect {
    int x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const WindowRect&, const WindowRect&) = default;
};

}  // namespace kv::platform
