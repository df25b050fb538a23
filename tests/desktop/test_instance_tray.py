#!/usr/bin/env python3
"""Desktop tests of the real program's single instance, show signal and tray, on a private Xvfb
display with openbox and (unless a case says otherwise) tint2.

    test_instance_tray.py --korvane PATH --artifacts DIR CASE

Exit code 0 on success, 1 on failure, 77 when the machine has no Xvfb. The program talks to
nothing: its directory and hub addresses are a closed loopback port.
"""

import os
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvdesktop  # noqa: E402
from kvdesktop import WebDriver, check, children, wait_for  # noqa: E402

TITLE = "Korvane"
NOWHERE = "http://127.0.0.1:1"
ENV = {"KORVANE_API_BASE": NOWHERE, "KORVANE_HUB_URL": NOWHERE, "KORVANE_GEO_ORIGIN": NOWHERE}
UNPROTECTED = "no single-instance lock"


def instance_files(d):
    folder = os.path.join(d.env()["XDG_RUNTIME_DIR"], "Korvane")
    base = os.path.join(folder, f"instance-{d.display}")
    return folder, base + ".lock", base + ".sock"


def start(d, korvane, name="korvane", **kw):
    return d.start([korvane], env=ENV, name=name, **kw)


def start_shown(d, korvane):
    """The first instance, its window mapped and its tray icon embedded (when there is a tray)."""
    p = start(d, korvane)
    wid = d.find_window(TITLE, pid=p.pid, timeout=60)
    icon = d.tray_icon(p.pid) if d._tray else None
    return p, wid, icon


def state(d, wid):
    return d.geometry(wid)[4]


def managed(d, wid):
    """Whether the window manager has the window (minimised counts, hidden does not)."""
    out = d.x("xprop", "-root", "_NET_CLIENT_LIST")
    return wid in [int(w, 16) for w in out.replace(",", " ").split() if w.startswith("0x")]


def hide(d, wid):
    """Closes the window and waits until it is hidden: unmapped and no longer managed (a
    minimised window is unmapped too, but stays managed)."""
    d.close_window(wid)
    wait_for("the window to hide", lambda: state(d, wid) == "IsUnMapped"
             and not managed(d, wid))


def wait_shown_and_active(d, wid, timeout=10):
    wait_for("the window shown and active", lambda: state(d, wid) == "IsViewable"
             and d.active_window() == wid and "_NET_WM_STATE_HIDDEN" not in d.prop(
                 wid, "_NET_WM_STATE"), timeout)


def second_start(d, korvane, env=None, timeout=10):
    """A later start: it must hand over and end with 0."""
    q = d.start([korvane], env={**ENV, **(env or {})}, name="second")
    code = q.wait(timeout)
    check(code == 0, f"the second start ended with {code}: {q.errors()}")
    return q


def open_files(pid):
    out = set()
    with kvdesktop.contextlib.suppress(OSError):
        for fd in os.listdir(f"/proc/{pid}/fd"):
            with kvdesktop.contextlib.suppress(OSError):
                out.add(os.readlink(f"/proc/{pid}/fd/{fd}"))
    return out


def one_window(d):
    """Exactly one Korvane window exists, and it stays the only one for a moment."""
    wait_for("a Korvane window", lambda: d.windows(TITLE, visible_only=True), timeout=60)
    time.sleep(1.5)
    ws = d.windows(TITLE, visible_only=True)
    check(len(ws) == 1, f"expected one Korvane window, found {ws}")
    return ws[0]


# ---- single instance ----

ON_TABLE = kvdesktop.TABLE  # the other desktops these cases also run on


@kvdesktop.needs("korvane", desktops=kvdesktop.WIDE_TABLE)
def case_instance_show(d, korvane):
    """A second start while the window is hidden in the tray, or minimised (where the window
    manager minimises), with another program in front, shows and activates it and ends with 0."""
    p, wid, _ = start_shown(d, korvane)
    d.start(["xmessage", "another program"], name="other")
    other = d.find_window("xmessage")
    for how in ("hidden", "minimised") if d.kind.minimises else ("hidden",):
        if how == "hidden":
            hide(d, wid)
        else:
            d.x("xdotool", "windowminimize", "--sync", str(wid))
            wait_for("minimised", lambda: "_NET_WM_STATE_HIDDEN" in d.prop(wid, "_NET_WM_STATE"))
        d.x("xdotool", "windowactivate", "--sync", str(other))
        wait_for("the other program active", lambda: d.active_window() == other)
        second_start(d, korvane, env={"DESKTOP_STARTUP_ID": f"kv-test-{how}_TIME0"})
        wait_shown_and_active(d, wid)
        check(p.running(), "the first instance ended")
    one_window(d)


def case_instance_direct(d, korvane):
    """With no show socket to reach, a second start activates the running instance's window
    itself: the window titled "Korvane" whose class is korvane, not another program's window
    of the same title (a file manager showing ~/.config/Korvane)."""
    # The decoy comes first in the window manager's list of windows.
    d.start(["xmessage", "-title", TITLE, "a folder named Korvane"], name="decoy")
    decoy = d.find_window(TITLE)
    p, wid, _ = start_shown(d, korvane)
    check(wid != decoy, "found the decoy instead of the program's window")
    _, _, sock = instance_files(d)
    os.unlink(sock)
    d.x("xdotool", "windowminimize", "--sync", str(wid))
    wait_for("minimised", lambda: "_NET_WM_STATE_HIDDEN" in d.prop(wid, "_NET_WM_STATE"))
    d.x("xdotool", "windowactivate", "--sync", str(decoy))
    wait_for("the decoy active", lambda: d.active_window() == decoy)
    second_start(d, korvane)
    wait_shown_and_active(d, wid)


def case_instance_many(d, korvane):
    """Ten starts at once leave one running instance; the others end with 0."""
    ps = [start(d, korvane, name=f"k{i}") for i in range(10)]
    wait_for("nine starts to end", lambda: sum(not p.running() for p in ps) == 9, timeout=60)
    codes = [p.proc.returncode for p in ps if not p.running()]
    check(codes == [0] * 9, f"exit codes {codes}")
    running = [p for p in ps if p.running()]
    check(len(running) == 1, f"{len(running)} instances run")
    wid = one_window(d)
    pid = int(d.x("xdotool", "getwindowpid", str(wid), check=True))
    check(pid == running[0].pid, f"the window belongs to {pid}, not to {running[0].pid}")


def case_instance_stale(d, korvane):
    """After SIGKILL of the first instance its socket file stays behind and its web engine
    helpers may still run; none of them holds the lock, and a new start runs."""
    p, wid, _ = start_shown(d, korvane)
    folder, lock, sock = instance_files(d)
    check(os.path.exists(lock) and os.path.exists(sock), f"lock and socket missing in {folder}")
    check(oct(os.stat(folder).st_mode & 0o777) == "0o700", "the folder is not private")
    helpers = children(p.pid)
    check(helpers, "the program has no helper processes")
    for h in helpers:
        held = {lock, sock} & open_files(h)
        check(not held, f"helper {h} inherited {held}")
    os.kill(p.pid, signal.SIGKILL)
    p.wait(10)
    check(os.path.exists(sock), "the socket went with the process (the case needs it stale)")
    q = start(d, korvane, name="after-kill")
    wait_for("the new instance's window", lambda: d.windows(TITLE, pid=q.pid, visible_only=True),
             timeout=60)
    time.sleep(1)
    check(q.running(), f"the new start ended: {q.errors()}")
    # And it is the running instance now: a further start hands over to it.
    wid = d.find_window(TITLE, pid=q.pid)
    hide(d, wid)
    second_start(d, korvane)
    # The hand-over is answered before the window is shown: the window hidden a moment ago is
    # waited for, not looked up while it may still be unmapped.
    wait_shown_and_active(d, wid)


def holds_lock(pid, path):
    """Whether process pid holds the flock on path (read from /proc/locks, which takes no lock
    of its own and so cannot disturb the program's claim)."""
    try:
        inode = os.stat(path).st_ino
        with open("/proc/locks") as f:
            for line in f:
                parts = line.split()
                # "1: FLOCK  ADVISORY  WRITE 4711 00:2a:1234 0 EOF"
                if "FLOCK" in parts and str(pid) in parts and parts[-3].endswith(f":{inode}"):
                    return True
    except OSError:
        pass
    return False


def case_instance_startup(d, korvane):
    """A start during the first one's own start-up (it holds the lock, and has neither its show
    listener nor its window yet) hands over too: one window, exit 0."""
    p = start(d, korvane, name="first")
    # Not a fixed pause: on a loaded machine the first may not have claimed the lock 50 ms
    # after its start, and the second would then be the first.
    wait_for("the first start to hold the lock",
             lambda: holds_lock(p.pid, instance_files(d)[1]), interval=0.002)
    second_start(d, korvane, timeout=15)
    wid = one_window(d)
    check(int(d.x("xdotool", "getwindowpid", str(wid), check=True)) == p.pid, "wrong owner")


def case_instance_silent(d, korvane):
    """A client that connects and says nothing, or talks nonsense, does not stall the show
    signal."""
    p, wid, _ = start_shown(d, korvane)
    _, _, sock = instance_files(d)
    silent = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    silent.connect(sock)
    noise = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    noise.connect(sock)
    noise.sendall(b"GET / HTTP/1.1\r\n\r\n")
    try:
        hide(d, wid)
        second_start(d, korvane)
        wait_shown_and_active(d, wid)
        # The nonsense got no answer and the connection was closed.
        noise.settimeout(5)
        check(noise.recv(100) == b"", "the listener answered a request that is no show")
    finally:
        silent.close()
        noise.close()


def case_instance_noruntime(d, korvane):
    """Without XDG_RUNTIME_DIR no lock can be made: every start runs on its own and says so in
    one line."""
    ps = [start(d, korvane, name=f"free{i}", drop=("XDG_RUNTIME_DIR",)) for i in range(2)]
    for p in ps:
        d.find_window(TITLE, pid=p.pid, timeout=60)
    time.sleep(1)
    for p in ps:
        check(p.running(), f"{p.name} ended")
        lines = [line for line in p.errors().splitlines() if UNPROTECTED in line]
        check(len(lines) == 1, f"{p.name} stderr: {p.errors()!r}")


# ---- tray ----

def click(d, wid, button):
    d.x("xdotool", "mousemove", "--window", str(wid), "4", "4", check=True)
    d.x("xdotool", "click", str(button), check=True)


def popups(d, pid, known):
    """Viewable windows of process pid other than the known ones (the open menu)."""
    return [int(w) for w in d.x("xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid),
                                "--name", "").split() if int(w) not in known]


def menu_choose(d, pid, icon, downs, known):
    """Right click on the icon, then the menu item reached by `downs` presses of Down."""
    click(d, icon, 3)
    wait_for("the tray menu", lambda: popups(d, pid, known), timeout=10)
    time.sleep(0.2)
    for _ in range(downs):
        d.x("xdotool", "key", "Down")
        time.sleep(0.1)
    d.x("xdotool", "key", "Return")


@kvdesktop.needs("korvane", desktops=ON_TABLE)
def case_tray_click(d, korvane):
    """A left click on our icon in the tray shows the hidden window in front; GTK had nothing to
    complain about while the icon was embedded."""
    p, wid, icon = start_shown(d, korvane)
    hide(d, wid)
    click(d, icon, 1)
    wait_shown_and_active(d, wid)
    check("CRITICAL" not in p.errors(), f"stderr: {p.errors()}")


def case_tray_settings(d, korvane):
    """The menu's Settings while the window is hidden shows it and asks the page to open the
    settings dialog."""
    with WebDriver(d, korvane, env=ENV) as wd:
        wd.wait_page(timeout=60)
        wd.execute("window.__kvSettings = [];"
                   "window.korvane.on('open-settings', p => window.__kvSettings.push(p));")
        pid = wd.pid_of_browser()
        wid = d.find_window(TITLE, pid=pid)
        icon = d.tray_icon(pid)
        hide(d, wid)
        menu_choose(d, pid, icon, 3, {wid, icon})  # Open, Quick join, Settings
        wait_shown_and_active(d, wid)
        wait_for("open-settings with the current settings in the page", lambda: [
            "overlay_hotkey" in p for p in wd.execute("return window.__kvSettings;")] == [True])
        wait_for("the settings dialog shown", lambda: wd.execute(
            "return !document.getElementById('settings-modal').classList.contains('hidden');"))


def case_tray_quickjoin(d, korvane):
    """The menu's Quick join while the window is hidden shows it, and the page, which alone
    knows the tab and its filters, chooses: with no server that qualifies it says so."""
    with WebDriver(d, korvane, env=ENV) as wd:
        wd.wait_page(timeout=60)
        wd.execute("window.__kvQuick = 0; window.korvane.on('quick-join', () => window.__kvQuick++);")
        pid = wd.pid_of_browser()
        wid = d.find_window(TITLE, pid=pid)
        icon = d.tray_icon(pid)
        hide(d, wid)
        menu_choose(d, pid, icon, 2, {wid, icon})
        wait_shown_and_active(d, wid)
        wait_for("quick-join in the page", lambda: wd.execute("return window.__kvQuick;") == 1)
        wait_for("the status line answers", lambda: wd.execute(
            "return document.getElementById('status-message').textContent;").startswith("Quick join"))


@kvdesktop.needs("korvane", desktops=ON_TABLE)
def case_tray_minimise(d, korvane):
    """The page's minimise button minimises where the window manager minimises; where it does
    not (a tiling one), the window goes to the tray rather than staying. A tray click brings
    it back either way."""
    with WebDriver(d, korvane, env=ENV) as wd:
        wd.wait_page(timeout=60)
        pid = wd.pid_of_browser()
        wid = d.find_window(TITLE, pid=pid)
        icon = d.tray_icon(pid)
        wd.call("Minimize")
        if d.kind.minimises:
            wait_for("the window minimised",
                     lambda: "_NET_WM_STATE_HIDDEN" in d.prop(wid, "_NET_WM_STATE"))
        else:
            wait_for("the window in the tray", lambda: state(d, wid) == "IsUnMapped"
                     and not managed(d, wid))
        click(d, icon, 1)
        wait_shown_and_active(d, wid)


@kvdesktop.needs("korvane", desktops=ON_TABLE)
def case_tray_quit(d, korvane):
    """The menu's Quit ends the program with 0 and takes the icon away."""
    p, wid, icon = start_shown(d, korvane)
    menu_choose(d, p.pid, icon, 4, {wid, icon})  # Open, Quick join, Settings, (separator), Quit
    check(p.wait(10) == 0, f"exit code {p.proc.returncode}")
    check(not d.windows(TITLE), "a window is left")


def case_tray_restart(d, korvane):
    """A restarted tray gets the icon again; a tray that goes while the window is hidden in
    it brings the window back."""
    p, wid, icon = start_shown(d, korvane)
    d.stop_tray()
    time.sleep(0.5)
    check(state(d, wid) == "IsViewable", "the visible window changed when the tray went")
    d.start_tray()
    icon = d.tray_icon(p.pid)
    hide(d, wid)
    check(p.running(), "the program ended")
    d.stop_tray()
    wait_shown_and_active(d, wid)
    d.start_tray()
    click(d, d.tray_icon(p.pid), 1)
    check(state(d, wid) == "IsViewable", "hidden after a click")


# Not on icewm: its tray cannot be turned off (TaskBarShowTray=0 still owns the selection).
@kvdesktop.needs("korvane", tray=False, desktops=("i3",))
def case_tray_none(d, korvane):
    """With no tray, closing minimises (the program is never hidden with no way back); where
    the window manager does not minimise (a tiling one), closing ends the program with 0. A
    tray started later embeds the icon, and closing then hides."""
    p = start(d, korvane)
    wid = d.find_window(TITLE, pid=p.pid, timeout=60)
    time.sleep(1)
    d.close_window(wid)
    if not d.kind.minimises:
        check(p.wait(10) == 0, f"exit code {p.proc.returncode}")
        check(not d.windows(TITLE), "a window is left")
        return
    wait_for("the window minimised",
             lambda: "_NET_WM_STATE_HIDDEN" in d.prop(wid, "_NET_WM_STATE"))
    time.sleep(2)  # longer than the program waits for a minimise to take
    check(p.running(), "the program ended")
    if not d.kind.separate_tray:
        return
    d.start_tray()
    d.tray_icon(p.pid)
    d.x("xdotool", "windowactivate", "--sync", str(wid))
    wait_for("restored", lambda: "_NET_WM_STATE_HIDDEN" not in d.prop(wid, "_NET_WM_STATE"))
    hide(d, wid)


if __name__ == "__main__":
    sys.exit(kvdesktop.main_of(globals(), ("korvane",),
                               call=lambda case, a, d: case(d, a.korvane)))
