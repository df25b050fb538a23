#!/usr/bin/env python3
"""Overlay figures of the real program on a private Xvfb with a desktop of the desktop tests'
table (openbox and tint2 unless --desktop names another): time from a hotkey press
(xdotool) to the overlay being the active window above a fullscreen fake game, and from the
second press to the game being active again, as a client of the display sees them (keys sent
through XTest, the active window read by polling). Median and spread (min–max) of the runs. Prints
figures only.

    overlay_hotkey.py --korvane PATH --sim PATH --game PATH [--runs 20] [--desktop i3]

The first show is also given on its own: it is the one that sets the window up as an overlay.
"""

import argparse
import ctypes
import ctypes.util
import os
import shutil
import statistics
import sys
import tempfile
import time
import json

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "desktop"))
import kvdesktop  # noqa: E402
from kvdesktop import Desktop, wait_for  # noqa: E402
from test_hotkey import start_game  # noqa: E402
from test_program import Sim  # noqa: E402


class Xclient(kvdesktop.XConnection):
    """Presses Ctrl+Alt+K through XTest and reads the active window on one connection of our
    own, so the figures hold no process starts of xdotool or xprop."""

    def __init__(self, display):
        super().__init__(display)
        self.xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                ctypes.c_ulong]
        self.keys = [self.x11.XKeysymToKeycode(self.dpy, s) for s in (0xffe3, 0xffe9, ord("k"))]

    def press(self):
        for k in self.keys:
            self.xtst.XTestFakeKeyEvent(self.dpy, k, 1, 0)
        for k in reversed(self.keys):
            self.xtst.XTestFakeKeyEvent(self.dpy, k, 0, 0)
        self.x11.XFlush(self.dpy)


def timed(x, want):
    t0 = time.monotonic()
    x.press()
    wait_for("the change", lambda: x.active_window() == want, timeout=10, interval=0.001)
    return (time.monotonic() - t0) * 1000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--korvane", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--game", required=True)
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--desktop", choices=sorted(kvdesktop.DESKTOPS),
                    default=kvdesktop.DEFAULT_DESKTOP)
    args = ap.parse_args()
    sim = Sim(args.sim)
    try:
        with Desktop(tempfile.mkdtemp(prefix="kv-bench-"), "overlay-bench",
                     kind=args.desktop) as d:
            settings = os.path.join(d.env()["XDG_CONFIG_HOME"], "Korvane", "settings.json")
            os.makedirs(os.path.dirname(settings), exist_ok=True)
            with open(settings, "w") as f:
                json.dump({"overlay_hotkey": {"enabled": True, "ctrl": True, "alt": True,
                                              "key": "K"}}, f)
            env = {"KORVANE_API_BASE": sim.base, "KORVANE_HUB_URL": sim.base,
                   "KORVANE_GEO_ORIGIN": sim.base}
            korvane = d.start([args.korvane], env=env, name="korvane")
            main_wid = d.find_window("Korvane", korvane.pid)
            d.close_window(main_wid)  # hidden to the tray: the next press opens the overlay
            wait_for("the window hidden", lambda: d.geometry(main_wid)[4] != "IsViewable")
            cs2 = os.path.join(d.root, "cs2")
            shutil.copy(args.game, cs2)
            _, gid = start_game(d, cs2)
            time.sleep(2)  # the page's start-up work settles
            show, hide = [], []
            x = Xclient(d.display)
            for _ in range(args.runs):
                show.append(timed(x, main_wid))
                time.sleep(0.3)
                hide.append(timed(x, gid))
                time.sleep(0.3)
    finally:
        sim.close()
    print(f"{args.desktop}: first show {show[0]:.1f} ms")
    for name, values in (("hotkey to overlay active", show), ("hotkey to game active again", hide)):
        print(f"{name}: median {statistics.median(values):.1f} ms, "
              f"spread {min(values):.1f}–{max(values):.1f} ms over {len(values)} runs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
