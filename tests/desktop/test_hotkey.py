#!/usr/bin/env python3
"""The global overlay hotkey and the overlay on a private Xvfb display with openbox and tint2.

    test_hotkey.py --probe PATH --artifacts DIR keys|locks|taken
    test_hotkey.py --korvane PATH --sim PATH --game PATH --artifacts DIR overlay

The hotkey cases drive the listener alone (hotkey_probe) with xdotool and XTest; the overlay case
runs the real program over a fake game. Exit code 0 on success, 1 on failure, 77 without Xvfb.
"""

import argparse
import ctypes
import ctypes.util
import json
import os
import shutil
import subprocess
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvdesktop  # noqa: E402
from kvdesktop import Desktop, wait_for  # noqa: E402


def check(cond, message):
    if not cond:
        raise AssertionError(message)


class Probe:
    """The hotkey listener alone; each command's answer and the presses it reports."""

    def __init__(self, d, binary):
        self.p = d.start([binary], name="hotkey-probe")
        self.p.wait_output("ready\n")
        self.answers = 0

    def lines(self, prefix):
        return [l for l in self.p.output().splitlines() if l.startswith(prefix)]

    def presses(self):
        return len(self.lines("press "))

    def command(self, line):
        self.p.send(line)
        self.answers += 1
        wait_for(f"the answer to {line!r}", lambda: len(self.lines("reload ")) >= self.answers)
        return self.lines("reload ")[self.answers - 1]

    def grab(self, ctrl, alt, shift, sup, key):
        return self.command(f"set {ctrl} {alt} {shift} {sup} {key}")

    def expect_presses(self, d, keys, count, what):
        """Presses keys (an xdotool argument list) and checks how many presses arrive."""
        before = self.presses()
        d.x("xdotool", *keys, check=True)
        if count:
            wait_for(f"{count} press(es) after {what}", lambda: self.presses() >= before + count,
                     timeout=5)
        time.sleep(0.4)  # nothing more arrives late
        check(self.presses() == before + count,
              f"{what}: {self.presses() - before} presses, wanted {count}")


def xtest_key(display, keycode):
    """Presses and releases a key by its keycode through XTest (xdotool only speaks keysyms)."""
    xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
    with kvdesktop._xdisplay(display) as (x11, dpy):
        xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                           ctypes.c_ulong]
        for down in (1, 0):
            xtst.XTestFakeKeyEvent(dpy, keycode, down, 0)
        x11.XFlush(dpy)


def case_keys(args, d):
    probe = Probe(d, args.probe)
    # The settings' key names against the keys a user presses (xdotool speaks keysyms).
    table = [
        ((1, 1, 0, 0, "K"), "ctrl+alt+k"),
        ((0, 0, 0, 0, "f5"), "F5"),
        ((0, 0, 1, 0, "PAGEDOWN"), "shift+Next"),
        ((1, 0, 0, 0, "PGUP"), "ctrl+Prior"),
        ((0, 0, 0, 1, "SPACE"), "super+space"),
        ((0, 1, 0, 0, "7"), "alt+7"),
        ((1, 0, 0, 0, "UP"), "ctrl+Up"),
        ((1, 0, 0, 0, "RETURN"), "ctrl+Return"),
        ((0, 1, 0, 0, "INS"), "alt+Insert"),
        ((1, 0, 0, 0, "DEL"), "ctrl+Delete"),
        ((1, 1, 0, 0, "HOME"), "ctrl+alt+Home"),
        ((0, 1, 1, 0, "END"), "alt+shift+End"),
        ((1, 0, 1, 0, "TAB"), "ctrl+shift+Tab"),
        ((1, 0, 1, 0, "ESC"), "ctrl+shift+Escape"),  # openbox holds Alt+Escape itself
        ((1, 0, 0, 1, "Z"), "ctrl+super+z"),
    ]
    for chord, keys in table:
        check(probe.grab(*chord) == "reload ok", f"grab {chord}")
        probe.expect_presses(d, ["key", keys], 1, keys)
    # Other modifiers than the chord's are not the chord.
    probe.grab(1, 1, 0, 0, "K")
    for keys in ("ctrl+k", "k", "ctrl+alt+shift+k", "alt+k"):
        probe.expect_presses(d, ["key", keys], 0, keys)
    # F13: standard keymaps give its key (keycode 191, <FK13>) another symbol; the key counts.
    check(probe.grab(0, 0, 0, 0, "F13") == "reload ok", "grab F13")
    before = probe.presses()
    xtest_key(d.display, 191)
    wait_for("a press of keycode 191", lambda: probe.presses() == before + 1, timeout=5)
    # An unknown name is refused before any grab.
    check(probe.grab(1, 0, 0, 0, "F25") == 'reload error unsupported key "F25"', "F25")


def case_locks(args, d):
    probe = Probe(d, args.probe)
    check(probe.grab(1, 1, 0, 0, "K") == "reload ok", "grab")
    # NumLock on, then CapsLock on as well: the chord still counts.
    for lock in ("Num_Lock", "Caps_Lock"):
        d.x("xdotool", "key", lock, check=True)
        probe.expect_presses(d, ["key", "ctrl+alt+k"], 1, f"ctrl+alt+k with {lock}")
    for lock in ("Num_Lock", "Caps_Lock"):
        d.x("xdotool", "key", lock, check=True)
    # Held for 1.5 s: the server repeats the key, the chord counts once.
    before = probe.presses()
    d.x("xdotool", "keydown", "ctrl+alt+k", check=True)
    time.sleep(1.5)
    d.x("xdotool", "keyup", "ctrl+alt+k", check=True)
    time.sleep(0.4)
    check(probe.presses() == before + 1, f"held: {probe.presses() - before} presses")
    # Suspended (or disabled): nothing is grabbed; grabbed again afterwards.
    check(probe.command("none") == "reload ok", "none")
    probe.expect_presses(d, ["key", "ctrl+alt+k"], 0, "suspended")
    check(probe.grab(1, 1, 0, 0, "K") == "reload ok", "grab again")
    probe.expect_presses(d, ["key", "ctrl+alt+k"], 1, "resumed")


def case_taken(args, d):
    probe = Probe(d, args.probe)
    check(probe.grab(1, 1, 0, 0, "K") == "reload ok", "grab")
    # Another client holds Ctrl+Alt+J.
    with kvdesktop._xdisplay(d.display) as (x11, dpy):
        x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        x11.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong,
                                 ctypes.c_int, ctypes.c_int, ctypes.c_int]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        keycode = x11.XKeysymToKeycode(dpy, ord("j"))
        x11.XGrabKey(dpy, keycode, 0x4 | 0x8, x11.XDefaultRootWindow(dpy), 0, 1, 1)
        x11.XSync(dpy, 0)
        answer = probe.grab(1, 1, 0, 0, "J")
        check(answer == "reload error Hotkey registration failed \u2014 this hotkey may already "
              "be used by another program", answer)
        # No grab is left behind: neither the old chord nor part of the new one.
        probe.expect_presses(d, ["key", "ctrl+alt+k"], 0, "old chord after the failure")
        check(probe.p.running(), "the listener survived the refusal")
    # Once the other client is gone the chord can be had.
    check(probe.grab(1, 1, 0, 0, "J") == "reload ok", "grab after release")
    probe.expect_presses(d, ["key", "ctrl+alt+j"], 1, "ctrl+alt+j")


def active_window(d):
    out = d.x("xprop", "-root", "_NET_ACTIVE_WINDOW")
    try:
        return int(out.split("#")[1].split(",")[0].strip(), 16)
    except (IndexError, ValueError):
        return 0


def stacking(d):
    out = d.x("xprop", "-root", "_NET_CLIENT_LIST_STACKING")
    return [int(w.strip(), 16) for w in out.split("#")[1].split(",")] if "#" in out else []


def start_game(d, path, argv0=None, size=None):
    extra = ["--size", size] if size else []
    argv = [argv0 or path, *extra]
    p = kvdesktop.Program(["true"] if argv0 else argv, d.env(), d.logdir,
                          f"game-{len(d._programs)}")
    d._programs.append(p)
    if argv0:  # the same binary under another argv[0], as Wine starts a Windows program
        p.proc.wait()
        p.proc = subprocess.Popen(argv, executable=path, env=d.env(), stdout=p._out,
                                  stderr=p._err, stdin=subprocess.PIPE, start_new_session=True)
        p.pid = p.proc.pid
    out = p.wait_output("window ")
    wid = int(out.split("window ")[1].split()[0])
    wait_for("the game window active", lambda: active_window(d) == wid)
    return p, wid


def case_overlay(args, d):
    from test_program import Sim  # noqa: E402
    sim = Sim(args.sim)
    try:
        env = {"KORVANE_API_BASE": sim.base, "KORVANE_HUB_URL": sim.base,
               "KORVANE_GEO_ORIGIN": sim.base}
        settings = os.path.join(d.env()["XDG_CONFIG_HOME"], "Korvane", "settings.json")
        os.makedirs(os.path.dirname(settings), exist_ok=True)
        with open(settings, "w") as f:
            json.dump({"start_with_pc": False, "overlay_hotkey": {
                "enabled": True, "ctrl": True, "alt": True, "key": "K"}}, f)
        korvane = d.start([args.korvane], env=env, name="korvane")
        main = d.find_window("Korvane", korvane.pid)
        # Hidden to the tray first: a press while the normal window is shown hides it.
        d.close_window(main)
        wait_for("the window hidden", lambda: d.geometry(main)[4] != "IsViewable")
        # The program's own game: a copy of the fake game named like the Linux build of it.
        games = os.path.join(d.root, "games")
        os.makedirs(games)
        cs2 = os.path.join(games, "cs2")
        shutil.copy(args.game, cs2)
        game, gid = start_game(d, cs2)
        check(d.geometry(gid)[2:4] == (1600, 1000), f"fullscreen game: {d.geometry(gid)}")

        d.x("xdotool", "key", "ctrl+alt+k", check=True)
        wait_for("the overlay active", lambda: active_window(d) == main)
        wait_for("the overlay at its place",
                 lambda: d.geometry(main)[:4] == (250, 120, 1100, 760), timeout=5)
        check("_NET_WM_STATE_ABOVE" in d.prop(main, "_NET_WM_STATE"), d.prop(main, "_NET_WM_STATE"))
        order = stacking(d)
        check(order.index(main) > order.index(gid), f"overlay above the game: {order}")
        shot = d.screenshot("overlay-over-game")
        print("screenshot:", shot)

        # A second press: hidden, the game has the focus back.
        d.x("xdotool", "key", "ctrl+alt+k", check=True)
        wait_for("the game active again", lambda: active_window(d) == gid)
        wait_for("the overlay hidden", lambda: d.geometry(main)[4] != "IsViewable", timeout=5)

        # Game minimised and nothing usable in front: the overlay opens where it is.
        d.x("xdotool", "windowminimize", str(gid), check=True)
        time.sleep(0.5)
        d.x("xdotool", "key", "ctrl+alt+k", check=True)
        wait_for("the overlay active over no game", lambda: active_window(d) == main)
        check(d.geometry(main)[:4] == (250, 120, 1100, 760), f"not moved: {d.geometry(main)}")
        d.x("xdotool", "key", "ctrl+alt+k", check=True)
        wait_for("the overlay hidden", lambda: d.geometry(main)[4] != "IsViewable", timeout=5)
        game.stop()

        # Under Wine the executable is the loader: argv[0] names the game. A small window in
        # front is no game, so the search by process finds the game behind it.
        wine, wid = start_game(d, args.game, argv0="C:\\Games\\cs2.exe", size="1200x700")
        small, _ = start_game(d, args.game, size="300x200")
        d.x("xdotool", "key", "ctrl+alt+k", check=True)
        wait_for("the overlay active", lambda: active_window(d) == main)
        gx, gy, _, _, _ = d.geometry(wid)
        # 1200 × 700 game, 1100 × 760 window: 1100 × 676, 50 from the left, 12 from the top.
        wait_for("the overlay over the Wine game",
                 lambda: d.geometry(main)[:4] == (gx + 50, gy + 12, 1100, 676), timeout=5)
        check(korvane.running(), "korvane still runs")
    finally:
        sim.close()


CASES = {"keys": case_keys, "locks": case_locks, "taken": case_taken, "overlay": case_overlay}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--probe")
    ap.add_argument("--korvane")
    ap.add_argument("--sim")
    ap.add_argument("--game")
    ap.add_argument("--artifacts", required=True)
    ap.add_argument("case", choices=sorted(CASES))
    args = ap.parse_args()
    try:
        desktop = Desktop(args.artifacts, f"hotkey-{args.case}")
    except kvdesktop.Unavailable as e:
        print(f"skipped: {e}")
        return kvdesktop.SKIP
    with desktop as d:
        try:
            CASES[args.case](args, d)
        except Exception:
            traceback.print_exc()
            print("logs kept in", d.keep_logs())
            try:
                print("screenshot:", d.screenshot(f"hotkey-{args.case}-failed"))
            except Exception:
                pass
            return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
