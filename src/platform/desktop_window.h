// Control of top-level windows through the desktop's window manager (EWMH on X11), on a
// connection of its own, so any thread may call these. Window ids are native ids (an X11 XID
// on Linux); 0 is no window.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/window_rect.h"

namespace kv::platform {

// The managed top-level window with exactly this title and this class name (the instance
// part of WM_CLASS), 0 if there is none.
std::uint64_t findTopLevelWindow(std::string_view title, std::string_view className);

// Brings a window to the front with the keyboard focus, as a pager would (EWMH source 2):
// restored from minimised and raised. The time of the request is taken from startupId when it
// carries one (its "_TIME" part), else the X server's current time. A window that is not yet
// mapped is waited for up to waitMapped. False when the window does not exist (or did not get
// mapped in time).
bool activateWindow(std::uint64_t window, std::string_view startupId,
                    std::chrono::milliseconds waitMapped = std::chrono::milliseconds(0));

// The same for a request caused by an input event of the given server time (0: unknown, the
// server's current time is taken).
bool activateWindowAt(std::uint64_t window, std::uint32_t time,
                      std::chrono::milliseconds waitMapped = std::chrono::milliseconds(0));

// The window's outer rectangle, nothing if it cannot be read.
std::optional<WindowRect> windowRect(std::uint64_t window);
// Takes the window out of the always-on-top layer and moves and sizes it to r, without
// activating it.
void placeWindow(std::uint64_t window, const WindowRect& r);

}  // namespace kv::platform
