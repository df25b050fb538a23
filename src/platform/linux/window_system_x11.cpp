// The overlay's window requests on X11 with EWMH, on a display connection of its own.

#include "platform/window_system.h"
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xinerama.h>
// clang-format on
#undef Status

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/desktop_window.h"
#include "x11_errors.h"

namespace kv::platform {
namespace {

// How long an activation waits for a window that is being shown to be managed.
constexpr std::chrono::milliseconds kActivateWait{2000};

// Methods that use the connection hold mu_ for their whole sequence of requests. The private
// helpers do not lock and expect the caller to hold it; the mutex is not recursive, so a public
// method must not call another locking one while holding it.
class X11WindowSystem final : public WindowSystem {
  public:
    // Takes over the display connection, which the destructor closes.
    explicit X11WindowSystem(Display* dpy) : dpy_(dpy), root_(DefaultRootWindow(dpy)) {}
    ~X11WindowSystem() override { x11::closeDisplay(dpy_); }

    NativeWindow activeWindow() override {
        std::lock_guard lk(mu_);
        x11::ErrorTrap trap(dpy_);
        auto v = cardinals(root_, atom("_NET_ACTIVE_WINDOW"), XA_WINDOW);
        // A missing or unreadable property gives 0, the same value as no active window.
        return v.empty() ? 0 : v[0];
    }

    std::vector<NativeWindow> stackingTopFirst() override {
        std::lock_guard lk(mu_);
        x11::ErrorTrap trap(dpy_);
        auto v = cardinals(root_, atom("_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
        // EWMH lists the windows from bottom to top, so the order is reversed.
        return {v.rbegin(), v.rend()};
    }

    // Gives nothing for window 0 or for one that disappears before or during the queries.
    std::optional<WindowFacts> facts(NativeWindow w) override {
        if (w == 0) return std::nullopt;
        std::lock_guard lk(mu_);
        x11::ErrorTrap trap(dpy_);
        XWindowAttributes a{};
        // The sync brings in errors still under way, so a window already gone ends the sequence
        // here.
        if (!XGetWindowAttributes(dpy_, w, &a) || !trap.sync()) return std::nullopt;
        WindowFacts f;
        f.mapped = a.map_state == IsViewable;
        int x = 0, y = 0;
        Window child;
        // The x and y in the attributes are relative to the parent, often a window manager's
        // frame, so the window's own origin is translated to root coordinates.
        XTranslateCoordinates(dpy_, w, root_, 0, 0, &x, &y, &child);
        f.rect = {x, y, a.width, a.height};
        for (auto s : cardinals(w, atom("_NET_WM_STATE"), XA_ATOM)) {
            if (s == atom("_NET_WM_STATE_HIDDEN")) f.minimised = true;
            if (s == atom("_NET_WM_STATE_FULLSCREEN")) f.fullscreen = true;
        }
        // The ICCCM property WM_STATE has a type of the same name, and its first value is the
        // state. Either this or the EWMH hidden state marks the window as minimised.
        auto wmState = cardinals(w, atom("WM_STATE"), atom("WM_STATE"));
        if (!wmState.empty() && wmState[0] == IconicState) f.minimised = true;
        Window owner = 0;
        if (XGetTransientForHint(dpy_, w, &owner)) f.owner = owner;
        auto pid = cardinals(w, atom("_NET_WM_PID"), XA_CARDINAL);
        if (!pid.empty()) f.pid = static_cast<int>(pid[0]);
        XClassHint hint{};
        if (XGetClassHint(dpy_, w, &hint)) {
            if (hint.res_class) f.wmClass = hint.res_class;
            // Xlib allocates the two strings separately, and each must be freed.
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
        }
        // The window may vanish between the queries above; this second check drops half-filled
        // facts.
        if (!trap.sync()) return std::nullopt;
        return f;
    }

    // Asks the window manager instead of changing the property itself. In the message 1 adds the
    // state and 0 removes it, the third value 0 means no second state, and 2 names the sender as a
    // pager or similar tool.
    void setAbove(NativeWindow w, bool above) override {
        std::lock_guard lk(mu_);
        x11::ErrorTrap trap(dpy_);
        rootMessage(w, atom("_NET_WM_STATE"),
                    {above ? 1L : 0L, static_cast<long>(atom("_NET_WM_STATE_ABOVE")), 0L, 2L, 0L});
    }

    void setFullscreen(NativeWindow w, bool on) override {
        std::lock_guard lk(mu_);
        x11::ErrorTrap trap(dpy_);
        rootMessage(
            w, atom("_NET_WM_STATE"),
            {on ? 1L : 0L, static_cast<long>(atom("_NET_WM_STATE_FULLSCREEN")), 0L, 2L, 0L});
    }

    // The list is never empty: without Xinerama, or when it reports no screens, the whole default
    // screen stands as one monitor.
    std::vector<WindowRect> monitors() override {
        std::lock_guard lk(mu_);
        std::vector<WindowRect> out;
        int count = 0;
        if (XineramaIsActive(dpy_)) {
            if (XineramaScreenInfo* info = XineramaQueryScreens(dpy_, &count)) {
                for (int i = 0; i < count; ++i)
                    out.push_back({info[i].x_org, info[i].y_org, info[i].width, info[i].height});
                XFree(info);
            }
        }
        if (out.empty()) {
            Screen* screen = DefaultScreenOfDisplay(dpy_);
            out.push_back({0, 0, WidthOfScreen(screen), HeightOfScreen(screen)});
        }
        return out;
    }

    void moveResize(NativeWindow w, WindowRect r) override {
        std::lock_guard lk(mu_);
        x11::ErrorTrap trap(dpy_);
        XMoveResizeWindow(dpy_, w, r.x, r.y, static_cast<unsigned>(r.width),
                          static_cast<unsigned>(r.height));
    }

    void activate(NativeWindow w, std::uint32_t time) override {
        // The show-window loop's activation, which waits for the window manager and asks again
        // until the focus has moved; it keeps its own connection, so this one stays free.
        activateWindowAt(w, time, kActivateWait);
    }

    // A window that facts cannot read counts as not mapped yet, so polling goes on until the
    // limit. The lock is taken per look and is free during the sleep, which lets other threads use
    // the connection.
    bool waitMapped(NativeWindow w, std::chrono::milliseconds limit) override {
        auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto f = facts(w);
            if (f && f->mapped) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // The look comes before the deadline check, so a limit of zero still gets one. With a limit of
    // 12 ms the looks fall at about 0, 5, 10 and 15 ms, so the wait can overrun by a sleep.
    bool waitActive(NativeWindow w, std::chrono::milliseconds limit) override {
        auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (activeWindow() == w) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

  private:
    Atom atom(const char* name) { return XInternAtom(dpy_, name, False); }

    // An absent property, another type or a format other than 32 all end in an empty list, so
    // callers test for empty before taking the first value. At most 4096 values are read; a longer
    // list is cut there.
    std::vector<unsigned long> cardinals(Window w, Atom prop, Atom type) {
        std::vector<unsigned long> out;
        Atom actual;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy_, w, prop, 0, 4096, False, type, &actual, &format, &count,
                               &after, &data) == Success &&
            data && format == 32) {
            // Xlib hands out format 32 items as C longs, 8 bytes each on 64-bit Linux, so reading
            // them as 32-bit integers would be wrong.
            auto* v = reinterpret_cast<unsigned long*>(data);
            out.assign(v, v + count);
        }
        if (data) XFree(data);
        return out;
    }

    // The event has room for five longs, so data must not hold more.
    void rootMessage(Window w, Atom type, std::initializer_list<long> data) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.serial = 0;
        ev.xclient.send_event = True;
        ev.xclient.window = w;
        ev.xclient.message_type = type;
        ev.xclient.format = 32;
        int i = 0;
        for (long d : data)
            ev.xclient.data.l[i++] = d;
        // The event goes to the root window with these two masks because that is where a window
        // manager listens; w only names the window it is about. No reply is awaited, so the flush
        // is needed to send it now.
        XSendEvent(dpy_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
        XFlush(dpy_);
    }

    std::mutex mu_;  // one request sequence at a time on the connection
    Display* dpy_;
    Window root_;
};

}  // namespace

// Returns null when no display can be opened, so the caller has to check.
std::unique_ptr<WindowSystem> openWindowSystem() {
    Display* dpy = x11::openDisplay();
    if (!dpy) return nullptr;
    return std::make_unique<X11WindowSystem>(dpy);
}

// With a pid of 0 or less, or an exe link that cannot be read, the image comes back as
// constructed, with readable not set here.
ProcessImage processImage(int pid) {
    ProcessImage img;
    if (pid <= 0) return img;
    std::string base = "/proc/" + std::to_string(pid);
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(base + "/exe", ec);
    if (ec) return img;
    img.readable = true;
    img.exeName = exe.filename().string();
    // A replaced or removed executable still names the same program.
    if (img.exeName.ends_with(" (deleted)")) img.exeName.resize(img.exeName.size() - 10);
    std::ifstream in(base + "/cmdline", std::ios::binary);
    std::string cmd{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The kernel ends each argument with a NUL, so "/usr/bin/python3", NUL, "app.py" gives
    // "/usr/bin/python3". Without a NUL the whole text is taken, and an unreadable or empty
    // command line leaves argv0 empty.
    img.argv0 = cmd.substr(0, cmd.find('\0'));
    return img;
}

}  // namespace kv::platform
