#!/usr/bin/env python3
"""What the window shows when it comes back from the tray: the real program against the
simulator on a private Xvfb display (openbox and tint2, and the other desktops of the table).

The list changes while the window is hidden; from the moment the window is mapped again its
pixels are read every millisecond. No frame may show the list as it was before the hide (the
old frame, pixel for pixel), and the window ends up showing the current list.

    test_show_frame.py --korvane PATH --sim PATH --artifacts DIR show_tray|show_hotkey

Exit code 0 on success, 1 on failure, 77 when the machine has no Xvfb.
"""

import ctypes
import os
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvdesktop  # noqa: E402
from kvdesktop import WebDriver, check, wait_for  # noqa: E402
from test_hotkey import korvane_env, press  # noqa: E402
from test_program import Sim  # noqa: E402

SHOWS = 5
# How long after the map the pixels are watched: past the longest old frame seen without a
# cover (140 ms on a quiet machine) and past the host's bound on its cover (1.5 s).
WATCH_S = 2.0


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


class WindowPixels:
    """One Xlib connection that reads a rectangle of a window's pixels as bytes, cheap enough
    to poll every millisecond. A window that is not viewable reads as None."""

    _ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)

    def __init__(self, display):
        x = kvdesktop._xlib()
        x.XGetImage.restype = ctypes.POINTER(XImage)
        x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
        x.XSetErrorHandler.restype = ctypes.c_void_p
        x.XSetErrorHandler.argtypes = [ctypes.c_void_p]
        self.x11 = x
        self.dpy = x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise AssertionError(f"cannot open X display {display}")
        # A window unmapped between two reads is a BadMatch, not the end of the test.
        self._handler = WindowPixels._ERROR_HANDLER(lambda _dpy, _ev: 0)
        x.XSetErrorHandler(ctypes.cast(self._handler, ctypes.c_void_p))

    def read(self, wid, rect):
        """The rectangle (x, y, width, height, in the window) as bytes, or None."""
        x, y, w, h = rect
        img = self.x11.XGetImage(self.dpy, wid, x, y, w, h, 0xFFFFFFFF, 2)  # ZPixmap
        if not img:
            return None
        try:
            return ctypes.string_at(img.contents.data, img.contents.bytes_per_line * h)
        finally:
            self.x11.XDestroyImage(img)

    def close(self):
        self.x11.XCloseDisplay(self.dpy)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def uniform(pixels):
    """Whether every pixel of a 32-bit image is the same colour (a cover, an empty list)."""
    return pixels is None or pixels == pixels[:4] * (len(pixels) // 4)


def timeline(frames, known):
    """What the reads showed, in order: "blank@0 current@35" (ms after the map)."""
    out = []
    for t, p in frames:
        what = next((k for k, v in known.items() if p == v), None)
        what = what or ("blank" if uniform(p) else "other")
        if not out or out[-1][0] != what:
            out.append((what, t))
    return " ".join(f"{w}@{t:.0f}" for w, t in out)


def watch(xp, wid, rect, trigger, seconds):
    """Runs trigger, then reads the rectangle until `seconds` after the window is viewable.
    Gives the reads from the map on: (ms after the map, bytes)."""
    frames = []
    mapped = None
    deadline = time.monotonic() + 10
    trigger()
    while time.monotonic() < deadline:
        now = time.monotonic()
        pixels = xp.read(wid, rect)
        if pixels is not None:
            if mapped is None:
                mapped = now
                deadline = now + seconds
            frames.append(((now - mapped) * 1000, pixels))
        time.sleep(0.0005)
    check(mapped is not None, "the window was not shown")
    return frames


def sub_line_rect(wd):
    """Where the one row's second line (map and address) is, inside the client window."""
    x, y, w, h = wd.execute(
        "const b = document.querySelector('#list-body .server-row .cell-server__sub')"
        ".getBoundingClientRect(); return [b.x, b.y, b.width, b.height];")
    return int(x), int(y), int(w), int(h)


def set_map(sim, sid, name):
    with urllib.request.urlopen(f"{sim.base}/_sim/set?id={sid}&map={name}", timeout=10):
        pass


def row_shows(wd, text):
    return wd.execute("const r = document.querySelectorAll('#list-body .server-row');"
                      "return r.length === 1 && r[0].textContent.includes(arguments[0]);", text)


def painted(wd):
    """A few animation frames have passed (software painting can lag behind the document)."""
    wd.execute_async("const done = arguments[0]; let n = 0;"
                     "const f = () => (++n < 4 ? requestAnimationFrame(f) : done(true));"
                     "requestAnimationFrame(f);")


def shows_never_stale(args, d, how):
    """SHOWS rounds of: the one row drawn with map old_N, the window hidden, the map changed to
    new_N while hidden, the window shown by `how` ("tray": a click on the tray icon, "hotkey":
    the overlay hotkey) with its pixels read from the map on."""
    sim = Sim(args.sim, "--servers", "200", "--delta-interval-ms", "0")
    try:
        with WebDriver(d, args.korvane, env=korvane_env(d, sim)) as wd, \
                WindowPixels(d.display) as xp:
            wd.wait_page(timeout=60)
            wid = d.find_window("Korvane", wd.pid_of_browser())
            server = wait_for("the hub's list", lambda: next(
                (r for r in wd.call("GetInitialState")["ok"]["servers"] if r["online"]), None),
                timeout=60)
            sid, address = server["id"], server["address"]
            wd.execute("const s = document.getElementById('search');"
                       "s.value = arguments[0]; s.dispatchEvent(new Event('input'));", address)
            icon = d.tray_icon(wd.pid_of_browser()) if how == "tray" else None

            def show():
                if how == "tray":
                    ix, iy, iw, ih, _ = d.geometry(icon)
                    d.x("xdotool", "mousemove", str(ix + iw // 2), str(iy + ih // 2),
                        "click", "1", check=True)
                else:
                    press(d)

            def hide():
                if how == "tray":
                    d.close_window(wid)
                else:
                    press(d)

            stale_rounds = []
            for n in range(SHOWS):
                old, new = f"de_old_{n}", f"de_new_{n}"
                set_map(sim, sid, old)
                wait_for(f"round {n}: the row with {old}", lambda: row_shows(wd, old),
                         timeout=20)
                painted(wd)
                time.sleep(0.3)
                rect = sub_line_rect(wd)
                before = xp.read(wid, rect)
                check(not uniform(before), f"round {n}: the row is not drawn")

                hide()
                wait_for(f"round {n}: hidden", lambda: xp.read(wid, rect) is None)
                time.sleep(0.5)
                set_map(sim, sid, new)
                # The back end has the change (the page, hidden, is not told until the show).
                wait_for(f"round {n}: the back end has {new}", lambda: any(
                    r["id"] == sid and r["map"] == new
                    for r in wd.call("GetInitialState")["ok"]["servers"]), timeout=20)

                frames = watch(xp, wid, rect, show, WATCH_S)
                stale = [t for t, p in frames if p == before]
                if stale:
                    stale_rounds.append(f"round {n}: the old row on screen {len(stale)} times "
                                        f"from {stale[0]:.0f} to {stale[-1]:.0f} ms after the map")
                last = frames[-1][1]
                check(not uniform(last) and last != before,
                      f"round {n}: {WATCH_S} s after the map the window does not show the row")
                check(row_shows(wd, new), f"round {n}: the page does not show {new}")
                print(f"{how} round {n}: {len(frames)} reads; " +
                      timeline(frames, {"old": before, "current": last}), flush=True)
            check(not stale_rounds, "; ".join(stale_rounds))
    finally:
        sim.close()


@kvdesktop.needs("korvane", "sim", desktops=kvdesktop.TABLE)
def case_show_tray(args, d):
    """Shown by a click on the tray icon: never the old list."""
    shows_never_stale(args, d, "tray")


@kvdesktop.needs("korvane", "sim", desktops=kvdesktop.TABLE)
def case_show_hotkey(args, d):
    """Shown by the overlay hotkey (no game: it opens where it is): never the old list."""
    shows_never_stale(args, d, "hotkey")


if __name__ == "__main__":
    sys.exit(kvdesktop.main_of(globals(), ("korvane", "sim"), prefix="show-"))
