#!/usr/bin/env python3
"""The global overlay hotkey and the overlay on a private Xvfb display with openbox and tint2.

    test_hotkey.py --probe PATH --artifacts DIR keys|locks|taken
    test_hotkey.py --korvane PATH --sim PATH --game PATH --artifacts DIR \
        overlay|overlay_return|overlay_settings

The hotkey cases drive the listener alone (hotkey_probe) with xdotool and XTest; the overlay case
runs the real program over a fake game. Exit code 0 on success, 1 on failure, 77 without Xvfb.
"""

import ctypes
import ctypes.util
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvdesktop  # noqa: E402
from kvdesktop import check, wait_for  # noqa: E402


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
        answers = lambda: [l for l in self.p.output().splitlines()
                           if l.startswith(("reload ", "check "))]
        wait_for(f"the answer to {line!r}", lambda: len(answers()) >= self.answers)
        return answers()[self.answers - 1]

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


def chord_free(d, key, mods):
    """Whether no client holds the chord on the root window: a grab of our own is granted (and
    let go at once). Only for moments when the program under test cannot be grabbing it, or
    the two grabs could collide."""
    handler_t = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
    errors = []
    handler = handler_t(lambda _dpy, _ev: errors.append(1) or 0)
    with kvdesktop._xdisplay(d.display) as (x11, dpy):
        x11.XSetErrorHandler.restype = ctypes.c_void_p
        x11.XSetErrorHandler.argtypes = [ctypes.c_void_p]
        x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        x11.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong,
                                 ctypes.c_int, ctypes.c_int, ctypes.c_int]
        x11.XUngrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        previous = x11.XSetErrorHandler(ctypes.cast(handler, ctypes.c_void_p))
        try:
            keycode = x11.XKeysymToKeycode(dpy, ord(key))
            root = x11.XDefaultRootWindow(dpy)
            x11.XGrabKey(dpy, keycode, mods, root, 0, 1, 1)
            x11.XSync(dpy, 0)
            if not errors:
                x11.XUngrabKey(dpy, keycode, mods, root)
                x11.XSync(dpy, 0)
            return not errors
        finally:
            x11.XSetErrorHandler(previous)


CTRL_ALT = 0x4 | 0x8  # ControlMask | Mod1Mask (Alt on the test server)


@kvdesktop.contextlib.contextmanager
def held_by_another_client(d, key, mods=CTRL_ALT):
    """Another X client grabs the chord for the time of the block."""
    with kvdesktop._xdisplay(d.display) as (x11, dpy):
        x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        x11.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong,
                                 ctypes.c_int, ctypes.c_int, ctypes.c_int]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        keycode = x11.XKeysymToKeycode(dpy, ord(key))
        x11.XGrabKey(dpy, keycode, mods, x11.XDefaultRootWindow(dpy), 0, 1, 1)
        x11.XSync(dpy, 0)
        yield


@kvdesktop.needs("probe")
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
    # A key the keyboard does not have: the xfree86 key names stop at <FK13>.
    d.x("setxkbmap", "-keycodes", "xfree86", check=True)
    answer = probe.grab(0, 0, 0, 0, "F24")
    check(answer == "reload error Hotkey registration failed (no key F24 on this keyboard) "
          "\u2014 try another combination", answer)


@kvdesktop.needs("probe")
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


@kvdesktop.needs("probe")
def case_taken(args, d):
    probe = Probe(d, args.probe)
    check(probe.grab(1, 1, 0, 0, "K") == "reload ok", "grab")
    # Another client holds Ctrl+Alt+J.
    with held_by_another_client(d, "j"):
        taken = "Hotkey registration failed \u2014 this hotkey may already be used by another " \
            "program"
        # A check meets the other client's grab, also while nothing is wanted (the settings
        # dialog's suspension), and leaves the held chord alone.
        answer = probe.command("check 1 1 0 0 J")
        check(answer == "check error " + taken, answer)
        check(probe.command("check 1 1 0 0 K") == "check ok", "the held chord checks")
        probe.expect_presses(d, ["key", "ctrl+alt+k"], 1, "held chord after the checks")
        check(probe.command("none") == "reload ok", "nothing wanted")
        answer = probe.command("check 1 1 0 0 J")
        check(answer == "check error " + taken, answer)
        check(probe.command("check 1 1 0 0 L") == "check ok", "a free chord checks")
        probe.expect_presses(d, ["key", "ctrl+alt+l"], 0, "a checked chord is not kept")
        check(probe.grab(1, 1, 0, 0, "K") == "reload ok", "grab again")
        answer = probe.grab(1, 1, 0, 0, "J")
        check(answer == "reload error " + taken, answer)
        # No grab is left behind: neither the old chord nor part of the new one.
        probe.expect_presses(d, ["key", "ctrl+alt+k"], 0, "old chord after the failure")
        check(probe.p.running(), "the listener survived the refusal")
    # Once the other client is gone the chord can be had.
    check(probe.grab(1, 1, 0, 0, "J") == "reload ok", "grab after release")
    probe.expect_presses(d, ["key", "ctrl+alt+j"], 1, "ctrl+alt+j")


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
    wait_for("the game window active", lambda: d.active_window() == wid)
    return p, wid


def korvane_env(d, sim):
    """The program's environment, with Ctrl+Alt+K as its overlay hotkey in its settings."""
    settings = os.path.join(d.env()["XDG_CONFIG_HOME"], "Korvane", "settings.json")
    os.makedirs(os.path.dirname(settings), exist_ok=True)
    with open(settings, "w") as f:
        json.dump({"start_with_pc": False, "overlay_hotkey": {
            "enabled": True, "ctrl": True, "alt": True, "key": "K"}}, f)
    return {"KORVANE_API_BASE": sim.base, "KORVANE_HUB_URL": sim.base,
            "KORVANE_GEO_ORIGIN": sim.base}


def start_korvane(args, d, sim):
    korvane = d.start([args.korvane], env=korvane_env(d, sim), name="korvane")
    return korvane, d.find_window("Korvane", korvane.pid)


def copy_of_game(d, game):
    """The program's own game: a copy of the fake game named like the Linux build of it."""
    games = os.path.join(d.root, "games")
    os.makedirs(games, exist_ok=True)
    cs2 = os.path.join(games, "cs2")
    shutil.copy(game, cs2)
    return cs2


def move_client(d, wid, x, y):
    """Moves a window so that its own top left corner (not its frame's) lands on x, y: a pager's
    _NET_MOVERESIZE_WINDOW with static gravity."""
    static, xy, pager = 10, (1 << 8) | (1 << 9), 2 << 12
    kvdesktop.send_root_message(d.display, wid, "_NET_MOVERESIZE_WINDOW", static | xy | pager,
                                x, y, 0, 0)


def press(d):
    d.x("xdotool", "key", "ctrl+alt+k", check=True)


def case_overlay(args, d):
    from test_program import Sim  # noqa: E402
    sim = Sim(args.sim)
    try:
        korvane, main = start_korvane(args, d, sim)
        # Hidden to the tray first: a press while the normal window is shown hides it.
        d.close_window(main)
        wait_for("the window hidden", lambda: d.geometry(main)[4] != "IsViewable")
        game, gid = start_game(d, copy_of_game(d, args.game))
        check(d.geometry(gid)[2:4] == (1600, 1000), f"fullscreen game: {d.geometry(gid)}")

        press(d)
        wait_for("the overlay active", lambda: d.active_window() == main)
        wait_for("the overlay at its place",
                 lambda: d.geometry(main)[:4] == (250, 120, 1100, 760), timeout=5)
        check("_NET_WM_STATE_ABOVE" in d.prop(main, "_NET_WM_STATE"), d.prop(main, "_NET_WM_STATE"))
        order = stacking(d)
        check(order.index(main) > order.index(gid), f"overlay above the game: {order}")
        shot = d.screenshot("overlay-over-game")
        print("screenshot:", shot)

        # A second press: hidden, the game has the focus back.
        press(d)
        wait_for("the game active again", lambda: d.active_window() == gid)
        wait_for("the overlay hidden", lambda: d.geometry(main)[4] != "IsViewable", timeout=5)

        # Game minimised and nothing usable in front: the overlay opens where it is.
        d.x("xdotool", "windowminimize", str(gid), check=True)
        time.sleep(0.5)
        press(d)
        wait_for("the overlay active over no game", lambda: d.active_window() == main)
        check(d.geometry(main)[:4] == (250, 120, 1100, 760), f"not moved: {d.geometry(main)}")
        press(d)
        wait_for("the overlay hidden", lambda: d.geometry(main)[4] != "IsViewable", timeout=5)
        game.stop()

        # Under Wine the executable is the loader: argv[0] names the game. A small window in
        # front is no game, so the search by process finds the game behind it.
        wine, wid = start_game(d, args.game, argv0="C:\\Games\\cs2.exe", size="1200x700")
        small, _ = start_game(d, args.game, size="300x200")
        press(d)
        wait_for("the overlay active", lambda: d.active_window() == main)
        gx, gy, _, _, _ = d.geometry(wid)
        # 1200 × 700 game, 1100 × 760 window: 1100 × 676, 50 from the left, 12 from the top.
        wait_for("the overlay over the Wine game",
                 lambda: d.geometry(main)[:4] == (gx + 50, gy + 12, 1100, 676), timeout=5)

        # The game moved between two openings: by 3 pixels the overlay stays where it was
        # (within the tolerance of 4), by 5 it follows the game.
        for dx, moved in ((3, False), (5, True)):
            press(d)
            wait_for("the overlay hidden", lambda: d.geometry(main)[4] != "IsViewable")
            move_client(d, wid, gx + dx, gy)
            wait_for(f"the game moved by {dx}", lambda: d.geometry(wid)[:2] == (gx + dx, gy))
            press(d)
            wait_for("the overlay active", lambda: d.active_window() == main)
            want = (gx + dx + 50 if moved else gx + 50, gy + 12, 1100, 676)
            wait_for(f"game moved by {dx}: the overlay at {want}",
                     lambda: d.geometry(main)[:4] == want, timeout=5)
            time.sleep(0.3)  # and it stays there
            check(d.geometry(main)[:4] == want, f"moved by {dx}: {d.geometry(main)}")
        check(korvane.running(), "korvane still runs")
    finally:
        sim.close()


def fullscreen(d, wid):
    return "_NET_WM_STATE_FULLSCREEN" in d.prop(wid, "_NET_WM_STATE")


def centred(r, game):
    x, y, w, h = r
    gx, gy, gw, gh = game
    return (w <= gw - 24 and h <= gh - 24 and x == gx + (gw - w) // 2
            and y == gy + (gh - h) // 2)


@kvdesktop.needs("korvane", "sim", "game", desktops=kvdesktop.WIDE_TABLE)
def case_overlay_game(args, d):
    """On every desktop of the table, tiling ones too: the program open behind a fullscreen
    game, the first press shows the overlay (a covered window counts as hidden), floating above
    the game at its rectangle; the second hides it, and the game is active and still fullscreen.
    Prints the show and hide times (press to the window active; press to the game active)."""
    from test_program import Sim  # noqa: E402
    sim = Sim(args.sim)
    try:
        korvane, main = start_korvane(args, d, sim)
        game, gid = start_game(d, copy_of_game(d, args.game))
        wait_for("the game fullscreen over the whole screen", lambda: fullscreen(d, gid)
                 and d.geometry(gid)[:4] == (0, 0, 1600, 1000))
        # Behind the game (a tiling window manager may unmap its frame: unviewable then).
        check(d.geometry(main)[4] != "IsUnMapped", "the program's window is not mapped")
        shows, hides = [], []
        with kvdesktop.XConnection(d.display) as xc:
            for round_ in range(3):
                start = time.monotonic()
                press(d)
                wait_for(f"round {round_}: the overlay active", lambda: xc.active_window() == main,
                         interval=0.002)
                shows.append(time.monotonic() - start)
                # Centred over the game, 12 pixels inside it at least (1100 × 760 at (250, 120)
                # from a window of its own size; a tiling window manager had sized it itself).
                wait_for(f"round {round_}: the overlay centred over the game", lambda: centred(
                    d.geometry(main)[:4], (0, 0, 1600, 1000)), timeout=5)
                order = stacking(d)
                check(order.index(main) > order.index(gid), f"overlay above the game: {order}")
                if round_ == 0:
                    print("screenshot:", d.screenshot(f"overlay-{d.kind.name}"))
                start = time.monotonic()
                press(d)
                wait_for(f"round {round_}: the game active again",
                         lambda: xc.active_window() == gid, interval=0.002)
                hides.append(time.monotonic() - start)
                wait_for(f"round {round_}: the overlay hidden",
                         lambda: d.geometry(main)[4] != "IsViewable", timeout=5)
                wait_for(f"round {round_}: the game fullscreen over the whole screen",
                         lambda: fullscreen(d, gid) and d.geometry(gid)[:4] == (0, 0, 1600, 1000),
                         timeout=5)
        ms = lambda ts: ", ".join(f"{t * 1000:.0f}" for t in ts)  # noqa: E731
        print(f"figures {d.kind.name}: show ms {ms(shows)}; hide ms {ms(hides)} "
              "(xdotool start included)")
        check(korvane.running(), "korvane still runs")
    finally:
        sim.close()


def case_overlay_return(args, d):
    """A show of the window (the tray's Open, a second start) after an overlay session: the window goes back to its own rectangle
    when it was in its place (minimised) as the overlay first opened, and stays at the
    overlay's place when it was hidden to the tray."""
    from test_program import Sim  # noqa: E402
    sim = Sim(args.sim)
    try:
        korvane, main = start_korvane(args, d, sim)
        d.tray_icon(korvane.pid)  # in the tray, as a player has it
        game, gid = start_game(d, copy_of_game(d, args.game))
        own = (60, 40, 1000, 700)
        # A 1000 × 700 window over the 1600 × 1000 game: centred, its own size.
        overlay = (300, 150, 1000, 700)

        def minimise():
            d.x("xdotool", "windowminimize", str(main), check=True)

        def to_tray():
            d.close_window(main)

        table = [("minimised", minimise, own), ("hidden to the tray", to_tray, overlay)]
        for what, put_away, back_at in table:
            d.x("xdotool", "windowsize", str(main), str(own[2]), str(own[3]), check=True)
            move_client(d, main, own[0], own[1])
            wait_for(f"{what}: the window at {own}", lambda: d.geometry(main)[:4] == own)
            put_away()
            wait_for(f"{what}: the window away", lambda: d.geometry(main)[4] != "IsViewable")
            d.x("xdotool", "windowactivate", str(gid), check=True)
            wait_for(f"{what}: the game active", lambda: d.active_window() == gid)
            press(d)
            wait_for(f"{what}: the overlay active", lambda: d.active_window() == main)
            wait_for(f"{what}: the overlay at {overlay}",
                     lambda: d.geometry(main)[:4] == overlay, timeout=5)
            # A second start shows the window as the tray's Open does (the show-window loop);
            # the tray itself is under the game, which stays in the fullscreen layer while its
            # dialog, the overlay, has the focus.
            again = d.start([args.korvane], env=korvane_env(d, sim), name="second")
            check(again.wait(15) == 0, f"the second start: {again.errors()}")
            wait_for(f"{what}: the window back at {back_at}, active",
                     lambda: d.geometry(main)[:4] == back_at and d.active_window() == main)
            # The window manager drops "above" on its own time: under load after the window is
            # already back and active.
            wait_for(f"{what}: the window no longer above",
                     lambda: "_NET_WM_STATE_ABOVE" not in d.prop(main, "_NET_WM_STATE"), timeout=5)
        check(korvane.running(), "korvane still runs")
    finally:
        sim.close()


def case_overlay_settings(args, d):
    """While the settings dialog is open the hotkey does nothing: the page suspends it."""
    from test_program import Sim  # noqa: E402
    sim = Sim(args.sim)
    try:
        with kvdesktop.WebDriver(d, args.korvane, env=korvane_env(d, sim)) as wd:
            wd.wait_page(timeout=60)
            main = d.find_window("Korvane", wd.pid_of_browser())
            # The hotkey works: a press hides the shown window.
            wait_for("the window active", lambda: d.active_window() == main)
            press(d)
            wait_for("the window hidden by the hotkey",
                     lambda: d.geometry(main)[4] != "IsViewable")
            wd.call("OpenSettings")
            wait_for("the window shown and active",
                     lambda: d.geometry(main)[4] == "IsViewable" and d.active_window() == main)
            wait_for("the settings dialog shown", lambda: wd.execute(
                "return !document.getElementById('settings-modal').classList.contains('hidden');"))
            # The program lets the chord go (nothing grabs it again while the dialog is open).
            wait_for("the hotkey released", lambda: chord_free(d, "k", CTRL_ALT))
            press(d)
            time.sleep(1.5)
            check(d.geometry(main)[4] == "IsViewable", "the window was hidden by the hotkey")
            check(d.active_window() == main, "the window lost the focus")
            check(wd.execute("return !document.getElementById('settings-modal')"
                             ".classList.contains('hidden');"), "the dialog closed")
    finally:
        sim.close()


@kvdesktop.needs("korvane", "sim")
def case_settings_taken(args, d):
    """The settings dialog: a chord another client holds when Done is pressed is refused with
    the registration's text, the dialog stays open, and the old chord stays in the file and in
    use once the dialog is closed."""
    from test_program import Sim  # noqa: E402
    sim = Sim(args.sim)
    try:
        env = korvane_env(d, sim)
        settings = os.path.join(d.env()["XDG_CONFIG_HOME"], "Korvane", "settings.json")
        with open(settings) as f:
            before = f.read()
        with kvdesktop.WebDriver(d, args.korvane, env=env) as wd:
            wd.wait_page(timeout=60)
            main = d.find_window("Korvane", wd.pid_of_browser())
            wait_for("the window active", lambda: d.active_window() == main)
            wd.execute("document.getElementById('settings-btn').click();")
            wait_for("the settings dialog shown", lambda: wd.execute(
                "return !document.getElementById('settings-modal').classList.contains('hidden');"))
            wait_for("the hotkey released", lambda: chord_free(d, "k", CTRL_ALT))
            wd.execute("document.getElementById('settings-overlay-hotkey').click();")
            wait_for("the recorder on", lambda: wd.execute(
                "return document.getElementById('settings-overlay-hotkey')"
                ".classList.contains('is-recording');"))
            d.x("xdotool", "key", "ctrl+alt+j", check=True)
            wait_for("Ctrl + Alt + J recorded", lambda: wd.execute(
                "return document.getElementById('settings-overlay-hotkey').textContent;")
                == "Ctrl + Alt + J")
            status = "return document.getElementById('settings-modal-status').textContent;"
            with held_by_another_client(d, "j"):
                wd.execute("document.getElementById('settings-modal-done').click();")
                want = ("Save failed: Hotkey registration failed \u2014 this hotkey may already be "
                        "used by another program")
                wait_for("the refusal in the dialog", lambda: wd.execute(status) == want)
            check(wd.execute("return !document.getElementById('settings-modal')"
                             ".classList.contains('hidden');"), "the dialog closed")
            with open(settings) as f:
                check(f.read() == before, "the settings file changed")
            # Closed: the old chord is grabbed again and works.
            d.x("xdotool", "key", "Escape", check=True)
            wait_for("the dialog closed", lambda: wd.execute(
                "return document.getElementById('settings-modal').classList.contains('hidden');"))
            time.sleep(0.5)
            press(d)
            wait_for("the window hidden by the old chord",
                     lambda: d.geometry(main)[4] != "IsViewable")
    finally:
        sim.close()


if __name__ == "__main__":
    sys.exit(kvdesktop.main_of(globals(), ("korvane", "sim", "game"), prefix="hotkey-"))
