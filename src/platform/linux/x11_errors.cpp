/*
 * Records the first X error of each registered connection in a slot keyed by its Display. The
 * handler fills the slot, and ErrorTrap clears it at both ends of its life. Errors arrive late, so
 * code() and text() are current only after sync().
 */
#include "x11_errors.h"

#include <map>
#include <mutex>

namespace kv::platform::x11 {
namespace {

struct Slot {
    int code = 0;
    std::string text;
};

std::mutex g_mu;
std::map<Display*, Slot> g_ours;  // guarded by g_mu
XErrorHandler g_previous = nullptr;
std::once_flag g_installed;

int onError(Display* dpy, XErrorEvent* ev) {
    {
        std::lock_guard lk(g_mu);
        auto it = g_ours.find(dpy);
        if (it != g_ours.end()) {
            if (it->second.code == 0) {
                char buf[256] = {};
                XGetErrorText(dpy, ev->error_code, buf, sizeof buf);
                it->second.code = ev->error_code;
                it->second.text = buf;
            }
            return 0;
        }
    }
    // Reached with g_mu released, so the replaced handler never runs under it.
    return g_previous ? g_previous(dpy, ev) : 0;
}

Slot take(Display* dpy) {
    std::lock_guard lk(g_mu);
    Slot s = g_ours[dpy];
    return s;
}

}  // namespace

Display* openDisplay() {
    // Installing twice would make g_previous onError itself, which would then recurse without end.
    std::call_once(g_installed, [] { g_previous = XSetErrorHandler(&onError); });
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return nullptr;
    std::lock_guard lk(g_mu);
    g_ours[dpy] = Slot{};
    return dpy;
}

void closeDisplay(Display* dpy) {
    if (!dpy) return;
    // Closing flushes pending requests, so the slot must still exist to catch their errors.
    XCloseDisplay(dpy);
    std::lock_guard lk(g_mu);
    g_ours.erase(dpy);
}

ErrorTrap::ErrorTrap(Display* dpy) : dpy_(dpy) {
    // Errors of earlier requests are nobody's concern here.
    XSync(dpy_, False);
    // Locked only after XSync, which may run onError on this thread; g_mu is not recursive.
    std::lock_guard lk(g_mu);
    g_ours[dpy_] = Slot{};
}

ErrorTrap::~ErrorTrap() {
    XSync(dpy_, False);
    std::lock_guard lk(g_mu);
    g_ours[dpy_] = Slot{};
}

bool ErrorTrap::sync() {
    XSync(dpy_, False);
    return code() == 0;
}

int ErrorTrap::code() const {
    return take(dpy_).code;
}

std::string ErrorTrap::text() const {
    return take(dpy_).text;
}

}  // namespace kv::platform::x11
