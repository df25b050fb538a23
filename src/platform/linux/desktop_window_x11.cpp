// Top-level window control through EWMH, over an XCB connection opened per operation: XCB
// reports errors with each reply instead of through Xlib's process-wide error handler, so it
// is safe beside GTK's own connection and from any thread.
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop_window.h"

namespace kv::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kSourcePager = 2;  // EWMH source indication: a pager or taskbar

struct Free {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Free>;

class Conn {
  public:
    Conn() {
        int screen = 0;
        c_ = xcb_connect(nullptr, &screen);
        if (xcb_connection_has_error(c_)) return;
        auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
        for (int i = 0; i < screen && it.rem; ++i)
            xcb_screen_next(&it);
        if (it.rem) root_ = it.data->root;
    }
    ~Conn() { xcb_disconnect(c_); }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    bool ok() const { return root_ != 0; }
    xcb_connection_t* c() const { return c_; }
    xcb_window_t root() const { return root_; }

    xcb_atom_t atom(const char* name) {
        auto cookie = xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
        Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c_, cookie, nullptr));
        return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    }

    // The property's bytes (any type), nothing when it is unset or the window is gone.
    std::optional<std::string> property(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
        auto cookie = xcb_get_property(c_, 0, w, prop, type, 0, 1 << 16);
        Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(c_, cookie, nullptr));
        if (!r || r->type == XCB_ATOM_NONE) return std::nullopt;
        auto* data = static_cast<const char*>(xcb_get_property_value(r.get()));
        return std::string(data, static_cast<std::size_t>(xcb_get_property_value_length(r.get())));
    }

    std::vector<xcb_window_t> clientList() {
        auto raw = property(root_, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
        std::vector<xcb_window_t> out;
        if (!raw) return out;
        out.resize(raw->size() / sizeof(xcb_window_t));
        std::memcpy(out.data(), raw->data(), out.size() * sizeof(xcb_window_t));
        return out;
    }

    bool managed(xcb_window_t w) {
        for (auto c : clientList())
            if (c == w) return true;
        return false;
    }

    // Sends an EWMH client message about window w to the root window.
    void rootMessage(xcb_window_t w, xcb_atom_t type, std::uint32_t d0, std::uint32_t d1 = 0,
                     std::uint32_t d2 = 0, std::uint32_t d3 = 0, std::uint32_t d4 = 0) {
        xcb_client_message_event_t ev{};
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = w;
        ev.type = type;
        ev.data.data32[0] = d0;
        ev.data.data32[1] = d1;
        ev.data.data32[2] = d2;
        ev.data.data32[3] = d3;
        ev.data.data32[4] = d4;
        xcb_send_event(c_, 0, root_,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&ev));
    }

    // The server's current time: the time stamp of a property change on a window of our own.
    xcb_timestamp_t serverTime() {
        xcb_window_t w = xcb_generate_id(c_);
        std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, -1, -1, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                          &mask);
        xcb_change_property(c_, XCB_PROP_MODE_APPEND, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0,
                            nullptr);
        xcb_flush(c_);
        xcb_timestamp_t t = XCB_CURRENT_TIME;
        while (xcb_generic_event_t* ev = xcb_wait_for_event(c_)) {
            Reply<xcb_generic_event_t> hold(ev);
            if ((ev->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
                t = reinterpret_cast<xcb_property_notify_event_t*>(ev)->time;
                break;
            }
        }
        xcb_destroy_window(c_, w);
        return t;
    }

    std::optional<xcb_get_window_attributes_reply_t> attributes(xcb_window_t w) {
        Reply<xcb_get_window_attributes_reply_t> r(
            xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr));
        if (!r) return std::nullopt;
        return *r;
    }

  private:
    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = 0;
};

// "…_TIME<digits>" at the end of a startup id gives the launch's time stamp.
xcb_timestamp_t startupTime(std::string_view id) {
    auto at = id.rfind("_TIME");
    if (at == std::string_view::npos) return XCB_CURRENT_TIME;
    std::uint64_t t = 0;
    std::size_t i = at + 5;
    if (i >= id.size()) return XCB_CURRENT_TIME;
    for (; i < id.size(); ++i) {
        if (id[i] < '0' || id[i] > '9') return XCB_CURRENT_TIME;
        t = t * 10 + static_cast<std::uint64_t>(id[i] - '0');
        if (t > 0xffffffffu) return XCB_CURRENT_TIME;
    }
    return static_cast<xcb_timestamp_t>(t);
}

// Ends the launcher's startup sequence (its busy cursor): a "remove" message of the startup
// notification protocol, sent to the root window in pieces of 20 bytes.
void completeStartup(Conn& x, std::string_view id) {
    std::string msg = "remove: ID=\"";
    for (char c : id) {
        if (c == '"' || c == '\\') msg += '\\';
        msg += c;
    }
    msg += '"';
    msg += '\0';
    xcb_atom_t begin = x.atom("_NET_STARTUP_INFO_BEGIN"), more = x.atom("_NET_STARTUP_INFO");
    for (std::size_t off = 0; off < msg.size(); off += 20) {
        xcb_client_message_event_t ev{};
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 8;
        ev.window = x.root();
        ev.type = off == 0 ? begin : more;
        std::memcpy(ev.data.data8, msg.data() + off, std::min<std::size_t>(20, msg.size() - off));
        xcb_send_event(x.c(), 0, x.root(), XCB_EVENT_MASK_PROPERTY_CHANGE,
                       reinterpret_cast<const char*>(&ev));
    }
}

std::string windowTitle(Conn& x, xcb_window_t w) {
    if (auto name = x.property(w, x.atom("_NET_WM_NAME"), x.atom("UTF8_STRING"))) return *name;
    return x.property(w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING).value_or("");
}

}  // namespace

std::uint64_t findTopLevelWindow(std::string_view title, std::string_view className) {
    Conn x;
    if (!x.ok()) return 0;
    for (xcb_window_t w : x.clientList()) {
        if (windowTitle(x, w) != title) continue;
        // WM_CLASS is "instance\0class\0".
        auto cls = x.property(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
        if (!cls) continue;
        std::string_view instance(cls->c_str());
        if (instance == className) return w;
    }
    return 0;
}

namespace {

// The one activation of the program: waits for the window manager to have the window, then
// asks for the focus until it is given (see the loop) and ends a launch's startup sequence.
bool activate(std::uint64_t window, xcb_timestamp_t first, std::string_view startupId,
              std::chrono::milliseconds waitMapped) {
    if (window == 0) return false;
    Conn x;
    if (!x.ok()) return false;
    auto w = static_cast<xcb_window_t>(window);
    // A window that is being shown is activated once the window manager has it: viewable, or
    // managed while minimised.
    auto deadline = Clock::now() + waitMapped;
    for (;;) {
        auto attrs = x.attributes(w);
        if (!attrs) return false;
        if (attrs->map_state == XCB_MAP_STATE_VIEWABLE || x.managed(w)) break;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    xcb_atom_t active = x.atom("_NET_ACTIVE_WINDOW");
    // A window manager may pass over a request it finds older than the last focus change (the
    // clock runs in milliseconds); the request is sent again, with a fresh time, until it is
    // carried out or three tries have passed.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (auto attrs = x.attributes(w); attrs && attrs->map_state != XCB_MAP_STATE_VIEWABLE)
            xcb_map_window(x.c(), w);  // ICCCM: mapping a minimised window restores it
        xcb_timestamp_t t = attempt == 0 && first != XCB_CURRENT_TIME ? first : x.serverTime();
        x.rootMessage(w, active, kSourcePager, t, 0);
        xcb_flush(x.c());
        auto until = Clock::now() + std::chrono::milliseconds(250);
        bool done = false;
        while (!done && Clock::now() < until) {
            auto now = x.property(x.root(), active, XCB_ATOM_WINDOW);
            xcb_window_t current = 0;
            if (now && now->size() >= sizeof current)
                std::memcpy(&current, now->data(), sizeof current);
            done = current == w;
            if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (done) break;
    }
    if (!startupId.empty()) completeStartup(x, startupId);
    xcb_flush(x.c());
    return true;
}

}  // namespace

bool activateWindow(std::uint64_t window, std::string_view startupId,
                    std::chrono::milliseconds waitMapped) {
    return activate(window, startupTime(startupId), startupId, waitMapped);
}

bool activateWindowAt(std::uint64_t window, std::uint32_t time,
                      std::chrono::milliseconds waitMapped) {
    return activate(window, time, {}, waitMapped);
}

std::optional<WindowRect> windowRect(std::uint64_t window) {
    Conn x;
    if (!x.ok() || window == 0) return std::nullopt;
    auto w = static_cast<xcb_window_t>(window);
    Reply<xcb_get_geometry_reply_t> g(
        xcb_get_geometry_reply(x.c(), xcb_get_geometry(x.c(), w), nullptr));
    Reply<xcb_translate_coordinates_reply_t> at(xcb_translate_coordinates_reply(
        x.c(), xcb_translate_coordinates(x.c(), w, x.root(), 0, 0), nullptr));
    if (!g || !at) return std::nullopt;
    // The frame the window manager draws around it belongs to the outer rectangle.
    std::uint32_t ext[4] = {0, 0, 0, 0};  // left, right, top, bottom
    if (auto e = x.property(w, x.atom("_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL);
        e && e->size() == sizeof ext) {
        std::memcpy(ext, e->data(), sizeof ext);
    }
    WindowRect r;
    r.x = at->dst_x - static_cast<int>(ext[0]);
    r.y = at->dst_y - static_cast<int>(ext[2]);
    r.width = g->width + static_cast<int>(ext[0] + ext[1]);
    r.height = g->height + static_cast<int>(ext[2] + ext[3]);
    return r;
}

void placeWindow(std::uint64_t window, const WindowRect& r) {
    Conn x;
    if (!x.ok() || window == 0) return;
    auto w = static_cast<xcb_window_t>(window);
    std::uint32_t ext[4] = {0, 0, 0, 0};
    if (auto e = x.property(w, x.atom("_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL);
        e && e->size() == sizeof ext) {
        std::memcpy(ext, e->data(), sizeof ext);
    }
    auto width =
        static_cast<std::uint32_t>(std::max(1, r.width - static_cast<int>(ext[0] + ext[1])));
    auto height =
        static_cast<std::uint32_t>(std::max(1, r.height - static_cast<int>(ext[2] + ext[3])));
    if (x.managed(w)) {
        constexpr std::uint32_t kRemove = 0;
        x.rootMessage(w, x.atom("_NET_WM_STATE"), kRemove, x.atom("_NET_WM_STATE_ABOVE"), 0,
                      kSourcePager);
        // Gravity NorthWest: x and y place the outer rectangle; all four values given.
        constexpr std::uint32_t kNorthWest = 1, kAll = 0xf << 8;
        xcb_atom_t moveResize = x.atom("_NET_MOVERESIZE_WINDOW");
        // Now and then the window manager passes over the request (seen right after the window
        // left the overlay); it is sent again until the window is there, three times at most.
        for (int attempt = 0; attempt < 3; ++attempt) {
            x.rootMessage(w, moveResize, kNorthWest | kAll | (kSourcePager << 12),
                          static_cast<std::uint32_t>(r.x), static_cast<std::uint32_t>(r.y), width,
                          height);
            xcb_flush(x.c());
            auto until = Clock::now() + std::chrono::milliseconds(250);
            while (Clock::now() < until) {
                Reply<xcb_get_geometry_reply_t> g(
                    xcb_get_geometry_reply(x.c(), xcb_get_geometry(x.c(), w), nullptr));
                Reply<xcb_translate_coordinates_reply_t> at(xcb_translate_coordinates_reply(
                    x.c(), xcb_translate_coordinates(x.c(), w, x.root(), 0, 0), nullptr));
                if (!g || !at) return;  // the window is gone
                if (at->dst_x == r.x + static_cast<int>(ext[0]) &&
                    at->dst_y == r.y + static_cast<int>(ext[2]) && g->width == width &&
                    g->height == height)
                    return;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    } else {
        // Not managed (hidden): the window takes the geometry itself.
        std::uint32_t values[4] = {static_cast<std::uint32_t>(r.x), static_cast<std::uint32_t>(r.y),
                                   width, height};
        xcb_configure_window(x.c(), w,
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                 XCB_CONFIG_WINDOW_HEIGHT,
                             values);
    }
    xcb_flush(x.c());
}

}  // namespace kv::platform
