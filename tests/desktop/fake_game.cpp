// A stand-in for the game for the overlay tests: one top-level window, fullscreen unless told
// otherwise, that names its process in _NET_WM_PID. The tests run copies of it named like the
// game. Prints "window <id>" once mapped, then "focus in" / "focus out" as the focus moves.
//   fake_game [--size WxH]     a normal window of that size instead of a fullscreen one
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return 1;
    unsigned w = 800, h = 600;
    bool fullscreen = true;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--size") == 0 && std::sscanf(argv[i + 1], "%ux%u", &w, &h) == 2)
            fullscreen = false;
    Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, w, h, 0, 0, 0x335533);
    XStoreName(dpy, win, "Fake Game");
    XClassHint hint{const_cast<char*>("fakegame"), const_cast<char*>("FakeGame")};
    XSetClassHint(dpy, win, &hint);
    long pid = getpid();
    XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
    if (fullscreen) {
        Atom fs = XInternAtom(dpy, "_NET_WM_STATE_FULLSCREEN", False);
        XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_STATE", False), XA_ATOM, 32,
                        PropModeReplace, reinterpret_cast<unsigned char*>(&fs), 1);
    }
    XSelectInput(dpy, win, FocusChangeMask | StructureNotifyMask);
    XMapWindow(dpy, win);
    for (;;) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == MapNotify) std::printf("window %lu\n", win);
        if (ev.type == FocusIn && ev.xfocus.detail != NotifyPointer) std::printf("focus in\n");
        if (ev.type == FocusOut && ev.xfocus.detail != NotifyPointer) std::printf("focus out\n");
        std::fflush(stdout);
    }
}
