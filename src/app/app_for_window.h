// What the window side (WindowController) asks of the application, and nothing more. The
// application implements it; the window side never sees the rest of it.
#pragma once

#include "app/settings.h"

namespace kv {

class AppForWindow {
  public:
    virtual ~AppForWindow() = default;
    // The settings the settings dialog opens with.
    virtual AppSettings GetSettings() = 0;
    // Stops the background work before the host quits; only the first call acts.
    virtual void prepareQuit() = 0;
    // Whether the program runs on: a close then only hides the window.
    virtual bool shouldPreventClose() = 0;
    // Right before every show of the window (the main window's and the overlay's), on the
    // show-window loop: what the page shows is brought up to date before it is seen.
    virtual void beforeShow() = 0;
};

}  // namespace kv
