// The global hotkey on X11: passive key grabs on the root window, made and released only by
// the listener's thread on its own display connection. Keys are named by their XKB key names
// (physical positions), so a chord means the same key on every layout, as the page's recorder
// sees it, and F13–F24 work although common keymaps give those keys other symbols.

// Our headers first: Xlib defines Status as a macro, undone below.
#include "platform/hotkey.h"
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>
// clang-format on
#undef Status

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "x11_errors.h"

namespace kv::platform {
namespace {

// The XKB key name of each physical key a chord may use.
const std::map<std::string, std::string, std::less<>>& xkbNames() {
    static const std::map<std::string, std::string, std::less<>> names = [] {
        std::map<std::string, std::string, std::less<>> m = {
            {"Space", "SPCE"},      {"ArrowUp", "UP"}, {"ArrowDown", "DOWN"}, {"ArrowLeft", "LEFT"},
            {"ArrowRight", "RGHT"}, {"Home", "HOME"},  {"End", "END"},        {"PageUp", "PGUP"},
            {"PageDown", "PGDN"},   {"Insert", "INS"}, {"Delete", "DELE"},    {"Tab", "TAB"},
            {"Escape", "ESC"},      {"Enter", "RTRN"},
        };
        const char* rows[] = {"QWERTYUIOP", "ASDFGHJKL", "ZXCVBNM"};
        const char* rowNames[] = {"AD", "AC", "AB"};
        for (int r = 0; r < 3; ++r) {
            for (int i = 0; rows[r][i]; ++i) {
                char buf[16];
                std::snprintf(buf, sizeof buf, "%s%02d", rowNames[r], i + 1);
                m[std::string("Key") + rows[r][i]] = buf;
            }
        }
        for (int d = 1; d <= 10; ++d) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "AE%02d", d);
            m["Digit" + std::to_string(d % 10)] = buf;
        }
        for (int f = 1; f <= 24; ++f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "FK%02d", f);
            m["F" + std::to_string(f)] = buf;
        }
        return m;
    }();
    return names;
}

// The keycode whose XKB name (or alias) is `name`, 0 when the keyboard has none.
KeyCode keycodeForXkbName(Display* dpy, const std::string& name) {
    XkbDescPtr desc = XkbAllocKeyboard();
    if (!desc) return 0;
    KeyCode found = 0;
    if (XkbGetNames(dpy, XkbKeyNamesMask | XkbKeyAliasesMask, desc) == Success && desc->names) {
        auto same = [&](const char* n) {
            return std::strncmp(n, name.c_str(), XkbKeyNameLength) == 0;
        };
        std::string real = name;
        for (int i = 0; i < desc->names->num_key_aliases; ++i) {
            if (same(desc->names->key_aliases[i].alias)) {
                real.assign(desc->names->key_aliases[i].real,
                            strnlen(desc->names->key_aliases[i].real, XkbKeyNameLength));
                break;
            }
        }
        for (int kc = desc->min_key_code; kc <= desc->max_key_code && desc->names->keys; ++kc) {
            if (std::strncmp(desc->names->keys[kc].name, real.c_str(), XkbKeyNameLength) == 0 &&
                (real.size() >= XkbKeyNameLength || desc->names->keys[kc].name[real.size()] == 0)) {
                found = static_cast<KeyCode>(kc);
                break;
            }
        }
    }
    XkbFreeKeyboard(desc, 0, True);
    return found;
}

// The modifier bit that the key producing `sym` sets (e.g. Mod1 for Alt_L), 0 for none.
unsigned modifierOf(Display* dpy, KeySym sym) {
    KeyCode kc = XKeysymToKeycode(dpy, sym);
    if (kc == 0) return 0;
    XModifierKeymap* map = XGetModifierMapping(dpy);
    if (!map) return 0;
    unsigned mask = 0;
    for (int mod = 0; mod < 8 && !mask; ++mod)
        for (int k = 0; k < map->max_keypermod; ++k)
            if (map->modifiermap[mod * map->max_keypermod + k] == kc) {
                mask = 1u << mod;
                break;
            }
    XFreeModifiermap(map);
    return mask;
}

// One piece of work for the listener thread and its answer.
struct Request {
    std::function<Status()> work;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Status result;
};

class X11HotkeyListener final : public HotkeyListener {
  public:
    explicit X11HotkeyListener(Hooks hooks) : hooks_(std::move(hooks)) {
        if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
    }

    // The hooks point into the listener's owner, so the thread must be gone before the owner
    // is: a thread left running would call them on a destroyed object, or reach Xlib while
    // the process's exit tears it down.
    ~X11HotkeyListener() override {
        stopping_.store(true);
        poke('q');
        if (thread_.joinable()) thread_.join();
        for (int fd : pipe_)
            if (fd >= 0) ::close(fd);
    }

    void start() {
        thread_ = std::thread([this] {
            try {
                run();
            } catch (const std::exception& e) {
                log(std::string("hotkey message loop: ") + e.what());
            } catch (...) {
                log("hotkey message loop: unknown failure");
            }
            if (dpy_) {
                {
                    std::lock_guard lk(mu_);
                    releaseLocked();
                }
                XCloseDisplay(dpy_);
                dpy_ = nullptr;
            }
        });
    }

    Status reload() override {
        return onListener([this] {
            Status st = applyLocked();
            if (!st) log("overlay hotkey reload: " + st.error().text());
            return st;
        });
    }

    Status check(const HotkeyChord& chord) override {
        return onListener([this, chord] { return checkLocked(chord); });
    }

  private:
    // Wakes the listener thread; false when the pipe is broken.
    bool poke(char byte) {
        if (pipe_[1] < 0) return false;
        ssize_t n;
        do {
            n = ::write(pipe_[1], &byte, 1);
        } while (n < 0 && errno == EINTR);
        return n == 1 || (n < 0 && errno == EAGAIN);
    }

    void log(const std::string& line) {
        if (hooks_.log) hooks_.log(line);
    }

    // Runs work on the listener thread under the hotkey mutex and waits up to 2000 ms for its
    // answer; none in time counts as success (the work may still run).
    Status onListener(std::function<Status()> work) {
        {
            std::lock_guard lk(mu_);
            if (!ready_) return fail("hotkey listener is still starting, try again in a moment");
        }
        auto request = std::make_shared<Request>();
        request->work = std::move(work);
        {
            std::lock_guard lk(queueMu_);
            queue_.push_back(request);
        }
        // A full pipe already holds a wake-up that the listener has yet to read.
        if (!poke('r')) {
            dropQueued(request);
            return fail("could not reload hotkey listener");
        }
        std::unique_lock lk(request->mu);
        if (request->cv.wait_for(lk, std::chrono::milliseconds(2000),
                                 [&] { return request->done; }))
            return request->result;
        lk.unlock();
        dropQueued(request);
        return {};
    }

    void dropQueued(const std::shared_ptr<Request>& request) {
        std::lock_guard lk(queueMu_);
        std::erase(queue_, request);
    }

    void run() {
        if (stopping_.load()) return;
        dpy_ = x11::openDisplay();
        if (!dpy_) {
            log("hotkey window: cannot open the X display");
            return;
        }
        if (pipe_[0] < 0) {
            log("hotkey window: cannot create the reload pipe");
            return;
        }
        root_ = DefaultRootWindow(dpy_);
        // Key repeats arrive as presses without releases between them, so a held chord is
        // recognised by its missing release.
        Bool supported = False;
        XkbSetDetectableAutoRepeat(dpy_, True, &supported);
        int opcode, error;
        if (XkbQueryExtension(dpy_, &opcode, &xkbEvent_, &error, nullptr, nullptr)) {
            XkbSelectEvents(dpy_, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                            XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
        } else {
            xkbEvent_ = -1;
        }
        XFlush(dpy_);

        {
            std::lock_guard lk(mu_);
            ready_ = true;
            if (Status st = applyLocked(); !st) log("overlay hotkey: " + st.error().text());
        }

        pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {pipe_[0], POLLIN, 0}};
        for (;;) {
            while (XPending(dpy_) > 0) {
                XEvent ev;
                XNextEvent(dpy_, &ev);
                handle(ev);
            }
            int n = ::poll(fds, 2, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                log(std::string("hotkey message loop: ") + std::strerror(errno));
                return;
            }
            if (fds[1].revents & POLLIN) {
                char buf[64];
                while (::read(pipe_[0], buf, sizeof buf) > 0) {
                }
                if (stopping_.load()) return;
                runQueued();
            }
            if (fds[0].revents & (POLLERR | POLLHUP)) {
                log("hotkey message loop: the X connection closed");
                return;
            }
        }
    }

    void runQueued() {
        for (;;) {
            std::shared_ptr<Request> request;
            {
                std::lock_guard lk(queueMu_);
                if (queue_.empty()) return;
                request = std::move(queue_.front());
                queue_.pop_front();
            }
            Status st;
            {
                std::lock_guard lk(mu_);
                st = request->work();
            }
            std::lock_guard lk(request->mu);
            request->result = st;
            request->done = true;
            request->cv.notify_all();
        }
    }

    void handle(XEvent& ev) {
        if (ev.type == MappingNotify) {
            XRefreshKeyboardMapping(&ev.xmapping);
            regrabAfterKeymapChange();
            return;
        }
        if (xkbEvent_ >= 0 && ev.type == xkbEvent_) {
            auto* xkb = reinterpret_cast<XkbAnyEvent*>(&ev);
            if (xkb->xkb_type == XkbNewKeyboardNotify || xkb->xkb_type == XkbMapNotify)
                regrabAfterKeymapChange();
            return;
        }
        if (ev.type != KeyPress && ev.type != KeyRelease) return;
        if (ev.xkey.keycode != grabbedKey_) return;
        if (ev.type == KeyRelease) {
            held_ = false;
            return;
        }
        if ((ev.xkey.state & ~ignoredMods_ & 0xff) != grabbedMods_) return;
        // While held, repeats come every few dozen milliseconds; a press after a long silence
        // is a new press whose release went elsewhere.
        bool repeat = held_ && ev.xkey.time - lastPress_ < 1000;
        held_ = true;
        lastPress_ = ev.xkey.time;
        if (!repeat && hooks_.pressed) hooks_.pressed(static_cast<std::uint32_t>(ev.xkey.time));
    }

    void regrabAfterKeymapChange() {
        std::lock_guard lk(mu_);
        // The server announces a new keyboard whenever keys come from another device, e.g.
        // at the first key sent through XTest: the keys are the same, and releasing the grab
        // to take it again would leave a moment in which that very press goes elsewhere.
        auto plan = planLocked();
        if (plan && *plan && !grabs_.empty() && (*plan)->key == grabbedKey_ &&
            (*plan)->variants == grabs_)
            return;
        if (plan && !*plan && grabs_.empty()) return;
        if (Status st = applyLocked(); !st) log("overlay hotkey: " + st.error().text());
    }

    void releaseLocked() {
        if (grabs_.empty()) return;
        ungrab(grabbedKey_, grabs_);
        grabs_.clear();
        grabbedKey_ = 0;
        held_ = false;
    }

    // Grabs and ungrabs are checked requests on this connection: their errors come back here,
    // with the request, and never pass through Xlib's process-wide handler, which GDK swaps
    // around its own error traps on another thread.
    xcb_connection_t* xcb() const { return XGetXCBConnection(dpy_); }

    // Grabs the key with each modifier mask; 0 when all were granted, else the first error's
    // code (and none of the masks stays grabbed).
    int grab(KeyCode key, const std::vector<unsigned>& masks) {
        std::vector<xcb_void_cookie_t> cookies;
        for (unsigned m : masks)
            cookies.push_back(xcb_grab_key_checked(xcb(), 0, static_cast<xcb_window_t>(root_),
                                                   static_cast<std::uint16_t>(m), key,
                                                   XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        int code = 0;
        for (auto cookie : cookies) {
            if (xcb_generic_error_t* e = xcb_request_check(xcb(), cookie)) {
                if (code == 0) code = e->error_code;
                std::free(e);
            }
        }
        if (code != 0) ungrab(key, masks);
        return code;
    }

    void ungrab(KeyCode key, const std::vector<unsigned>& masks) {
        std::vector<xcb_void_cookie_t> cookies;
        for (unsigned m : masks)
            cookies.push_back(xcb_ungrab_key_checked(xcb(), key, static_cast<xcb_window_t>(root_),
                                                     static_cast<std::uint16_t>(m)));
        // A mask that was never granted is no failure here.
        for (auto cookie : cookies)
            std::free(xcb_request_check(xcb(), cookie));
    }

    Status grabFailure(int code) {
        if (code == BadAccess)
            return fail(
                "Hotkey registration failed \u2014 this hotkey may already be used by another "
                "program");
        char text[256] = {};
        XGetErrorText(dpy_, code, text, sizeof text);
        return fail("Hotkey registration failed (" + std::string(text) +
                    ") \u2014 try another combination");
    }

    // What to grab for the wanted chord: the key and every modifier combination (the chord's
    // own with each NumLock and CapsLock variant); nothing when nothing is wanted.
    struct Plan {
        KeyCode key = 0;
        unsigned mods = 0;
        unsigned ignored = 0;
        std::vector<unsigned> variants;  // full modifier masks
    };
    Result<std::optional<Plan>> planLocked() {
        if (!hooks_.wanted) return std::optional<Plan>();
        auto wanted = hooks_.wanted();
        if (!wanted) return fail(wanted.error());
        if (!*wanted) return std::optional<Plan>();
        auto p = planFor(**wanted);
        if (!p) return fail(p.error());
        return std::optional<Plan>(std::move(*p));
    }

    Result<Plan> planFor(const HotkeyChord& c) {
        auto name = xkbNames().find(c.code);
        KeyCode kc = name == xkbNames().end() ? 0 : keycodeForXkbName(dpy_, name->second);
        if (kc == 0)
            return fail("Hotkey registration failed (no key " + c.name +
                        " on this keyboard) \u2014 try another combination");
        unsigned alt = modifierOf(dpy_, XK_Alt_L);
        unsigned super = modifierOf(dpy_, XK_Super_L);
        unsigned num = modifierOf(dpy_, XK_Num_Lock);
        Plan p;
        p.key = kc;
        p.mods = (c.ctrl ? ControlMask : 0) | (c.shift ? ShiftMask : 0) |
                 (c.alt ? (alt ? alt : Mod1Mask) : 0) | (c.super ? (super ? super : Mod4Mask) : 0);
        p.ignored = LockMask | num;
        // The grab must also match with NumLock or CapsLock on.
        std::vector<unsigned> locks = {0, LockMask};
        if (num && !(p.mods & num)) locks.insert(locks.end(), {num, num | LockMask});
        for (unsigned v : locks)
            p.variants.push_back(p.mods | v);
        return p;
    }

    Status applyLocked() {
        releaseLocked();
        auto planned = planLocked();
        if (!planned) return fail(planned.error());
        if (!*planned) return {};
        const Plan& p = **planned;
        if (int code = grab(p.key, p.variants)) return grabFailure(code);
        grabs_ = p.variants;
        grabbedKey_ = p.key;
        grabbedMods_ = p.mods;
        ignoredMods_ = p.ignored;
        held_ = false;
        return {};
    }
    Status checkLocked(const HotkeyChord& chord) {
        auto p = planFor(chord);
        if (!p) return fail(p.error());
        // Held already: ours, and asking again would only let go of it.
        if (!grabs_.empty() && p->key == grabbedKey_ && p->variants == grabs_) return {};
        if (int code = grab(p->key, p->variants)) return grabFailure(code);
        ungrab(p->key, p->variants);
        return {};
    }

    Hooks hooks_;
    int pipe_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<bool> stopping_{false};

    std::mutex mu_;  // the hotkey mutex: readiness and the grabs
    bool ready_ = false;
    std::vector<unsigned> grabs_;
    KeyCode grabbedKey_ = 0;
    unsigned grabbedMods_ = 0;
    unsigned ignoredMods_ = 0;

    std::mutex queueMu_;
    std::deque<std::shared_ptr<Request>> queue_;  // guarded by queueMu_

    // Listener thread only.
    Display* dpy_ = nullptr;
    Window root_ = 0;
    int xkbEvent_ = -1;
    bool held_ = false;
    Time lastPress_ = 0;
};

}  // namespace

std::unique_ptr<HotkeyListener> startHotkeyListener(HotkeyListener::Hooks hooks) {
    auto listener = std::make_unique<X11HotkeyListener>(std::move(hooks));
    listener->start();
    return listener;
}

}  // namespace kv::platform
