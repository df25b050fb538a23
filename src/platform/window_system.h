// What the overlay needs of the desktop's windows: the active window, the stacking order, a
// window's state and owner process, and the requests that put a window above others, move it
// and give it the focus. The implementation keeps a display connection of its own; every call
// may come from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/window_rect.h"

namespace kv::platform {

using NativeWindow = std::uint64_t;  // 0: none

struct WindowFacts {
    bool mapped = false;      // viewable on the screen
    bool minimised = false;   // iconic or hidden by the window manager
    bool fullscreen = false;  // _NET_WM_STATE_FULLSCREEN
    WindowRect rect;          // in root coordinates
    NativeWindow owner = 0;   // the window it is transient for
    int pid = 0;              // _NET_WM_PID, 0 when not given
    std::string wmClass;      // the class part of WM_CLASS
};

// The owner process as far as it can be read: the executable's file name and argv[0].
struct ProcessImage {
    bool readable = false;
    std::string exeName;  // last part of /proc/PID/exe
    std::string argv0;    // first argument as given
};

class WindowSystem {
  public:
    virtual ~WindowSystem() = default;
    virtual NativeWindow activeWindow() = 0;
    // Managed top-level windows, top of the stacking order first.
    virtual std::vector<NativeWindow> stackingTopFirst() = 0;
    virtual std::optional<WindowFacts> facts(NativeWindow w) = 0;
    virtual void setAbove(NativeWindow w, bool above) = 0;
    // Asks the window manager to put the window into (or out of) the fullscreen state.
    virtual void setFullscreen(NativeWindow w, bool on) = 0;
    // The monitors' rectangles in root coordinates (the whole screen when there is one).
    virtual std::vector<WindowRect> monitors() = 0;
    virtual void moveResize(NativeWindow w, WindowRect r) = 0;
    // Asks the window manager to activate the window, as a user's own choice would (a pager's
    // request), with the event time that caused it (0 when unknown), and again until the focus
    // has moved (the same activation as desktop_window.h's).
    virtual void activate(NativeWindow w, std::uint32_t time) = 0;
    // Waits until the window is mapped (true) or the time passes.
    virtual bool waitMapped(NativeWindow w, std::chrono::milliseconds limit) = 0;
    // Waits until the window is the active one (true) or the time passes.
    virtual bool waitActive(NativeWindow w, std::chrono::milliseconds limit) = 0;
};

// Opens a connection to the display; nothing when there is none.
std::unique_ptr<WindowSystem> openWindowSystem();
ProcessImage processImage(int pid);

}  // namespace kv::platform
