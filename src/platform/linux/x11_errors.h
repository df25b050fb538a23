// X errors of the program's own display connections (the hotkey listener's, the overlay's).
// Xlib reports errors asynchronously to one process-wide handler whose default ends the
// process. Once a connection is adopted, a handler is installed that records its errors and
// hands those of every other connection (GDK's) to the handler it replaced.
#pragma once

#include <X11/Xlib.h>

#include <string>

namespace kv::platform::x11 {

// Opens a connection to $DISPLAY whose errors never end the process; nullptr when it fails.
Display* openDisplay();
void closeDisplay(Display* dpy);

// Collects the errors of the requests made on dpy while it lives (from one thread).
class ErrorTrap {
  public:
    explicit ErrorTrap(Display* dpy);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // Waits for the server to process every request sent so far; true when none failed.
    bool sync();
    // The first error's code (0 for none) and Xlib's text for it.
    int code() const;
    std::string text() const;

  private:
    Display* dpy_;
};

}  // namespace kv::platform::x11
