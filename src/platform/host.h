// The web-view window host: a frameless window showing the embedded page, the bridge between
// the page's script and the back end, and the window operations the back end needs.
// The back end sees only these interfaces; src/platform/<os>/ implements them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/tray.h"
#include "platform/window_rect.h"
#include "util/error.h"

namespace kv::platform {

// The main window used as an overlay: a dialog of the game's window, where and how small it may
// be.
struct OverlayPlacement {
    std::uint64_t owner = 0;         // the game's window (native id), 0 for none
    std::optional<WindowRect> rect;  // where it goes; nothing: where it is
    friend bool operator==(const OverlayPlacement&, const OverlayPlacement&) = default;
};

// Handle through which the back end calls the host. Every method may be called from any
// thread; the host marshals the work onto its UI thread. Methods that answer wait for it.
class HostContext {
  public:
    virtual ~HostContext() = default;

    // Sends a named event to the page's subscribers. payloadJson is one JSON value, or empty
    // for an event without payload.
    virtual void emit(std::string_view event, std::string payloadJson) = 0;
    // emit, and delivered (on any thread) once the page has run the event's handlers, or once
    // the event can no longer reach the page. The default calls it at once.
    virtual void emitDelivered(std::string_view event, std::string payloadJson,
                               std::function<void()> delivered) {
        emit(event, std::move(payloadJson));
        if (delivered) delivered();
    }
    // Whether the window is on screen: shown and not minimised.
    virtual bool isVisible() { return true; }

    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void minimise() = 0;
    virtual void unminimise() = 0;
    virtual void maximise() = 0;
    virtual void unmaximise() = 0;
    virtual bool isMaximised() = 0;
    // Overlay mode's window hints: floated as a dialog transient for the game (the hints tiling
    // window managers float a window for, and those that keep a fullscreen game fullscreen
    // under its own dialog), placed at the rectangle, which also lowers the window's minimum
    // size to fit, and shown (mapped, restored from minimised, not activated); nothing: a
    // normal window with its own minimum again. Window managers read these hints when they
    // take a window on, so a window on screen is unmapped for the change and mapped again. The
    // default does nothing.
    virtual void setOverlayPlacement(std::optional<OverlayPlacement> placement) { (void)placement; }
    // Ends the host's run loop; the shutdown callback runs, then runHost returns.
    virtual void quit() = 0;
    virtual void runScript(std::string js) = 0;
    virtual Status setClipboardText(std::string text) = 0;
    // Starts a native move of the window with the mouse (the button is down).
    virtual void startDrag() = 0;
    // Warnings that need no user attention.
    virtual void logWarning(std::string_view text) = 0;
    // The top-level window's native id (an X11 XID on Linux), 0 while it has none.
    virtual std::uint64_t nativeWindow() = 0;
};

struct WindowOptions {
    std::string title = "Korvane";
    int width = 1100;
    int height = 760;
    int minWidth = 900;
    int minHeight = 620;
    bool frameless = true;
    bool resizable = true;
    std::uint8_t bgR = 22, bgG = 24, bgB = 28, bgA = 255;
    // The directory API base (scheme://host[:port][/path]). Its origin is the one place besides
    // the page itself from which the page may load images (flags, maps).
    std::string apiBase;
    // Testing aid: let a WebDriver (WebKitWebDriver passes --automation to the program) drive
    // the page. Off unless the program was started with that switch.
    bool automation = false;
};

struct HostCallbacks {
    // Once the native window exists, before the page has loaded.
    std::function<void(HostContext&)> startup;
    // Once the page's document has loaded (and again after a reload).
    std::function<void(HostContext&)> domReady;
    // The user or the system asks to close the window: true keeps it open (the host hides
    // the window and cancels the close).
    std::function<bool()> beforeClose;
    // The host is shutting down.
    std::function<void()> shutdown;
    // The window came on screen (shown and not minimised) or left it (hidden or minimised). On
    // the UI thread, once per change.
    std::function<void(bool visible)> visibilityChanged;
    // A bound operation called by the page: name and a JSON array of positional arguments.
    // Runs on a worker thread. Returns the JSON result ("null" for none) or the error whose
    // text rejects the page's promise.
    std::function<Result<std::string>(std::string_view name, std::string_view argsJson)> dispatch;
    // The notification-area icon, when set: shown for the host's whole run (it appears in a
    // tray whenever one is there) and removed at shutdown. While it sits in no tray, a close
    // that beforeClose keeps minimises the window instead of hiding it.
    std::optional<TrayOptions> tray;
};

// Runs the window until quit. Fails (with the host's error text) when the host cannot start,
// for example without a display or without the web engine.
Status runHost(const WindowOptions& options, const HostCallbacks& callbacks);

}  // namespace kv::platform
