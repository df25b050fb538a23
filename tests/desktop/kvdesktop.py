"""Desktop test harness: a private X display with a window manager and a tray, programs started
on it, their windows found, screenshots taken, and a small W3C WebDriver client for
WebKitWebDriver. Standard library only. See README.md beside this file for how to use it.
"""

import contextlib
import ctypes
import ctypes.util
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import traceback
import urllib.error
import urllib.request

SKIP = 77  # ctest's SKIP_RETURN_CODE for these tests


class Unavailable(Exception):
    """The machine cannot run desktop tests at all (no Xvfb)."""


def check(cond, message):
    """A test's assertion that stays on with python -O."""
    if not cond:
        raise AssertionError(message)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, predicate, timeout=15.0, interval=0.05):
    """Polls predicate until it returns a true value, which is returned; fails after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout:.0f}s waiting for {what}")
        time.sleep(interval)


def _stop(proc, grace=3.0):
    """Ends a process (and its process group) that we started: TERM, then KILL."""
    if proc is None or proc.poll() is not None:
        return
    with contextlib.suppress(ProcessLookupError):
        os.killpg(proc.pid, signal.SIGTERM)
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait(grace)


def _xlib():
    x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XGetSelectionOwner.restype = ctypes.c_ulong
    x11.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return x11


@contextlib.contextmanager
def _xdisplay(display):
    x11 = _xlib()
    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        raise AssertionError(f"cannot open X display {display}")
    try:
        yield x11, dpy
    finally:
        x11.XCloseDisplay(dpy)


def selection_owner(display, selection):
    """The window that owns an X selection on the display (0 for none)."""
    with _xdisplay(display) as (x11, dpy):
        return x11.XGetSelectionOwner(dpy, x11.XInternAtom(dpy, selection.encode(), 0))


class XConnection:
    """One Xlib connection of our own, for reads polled every millisecond (starting xprop for
    each would be most of what a figure measures)."""

    def __init__(self, display):
        x = _xlib()
        x.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong,
                                         ctypes.c_long, ctypes.c_long, ctypes.c_int,
                                         ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                         ctypes.POINTER(ctypes.c_int),
                                         ctypes.POINTER(ctypes.c_ulong),
                                         ctypes.POINTER(ctypes.c_ulong),
                                         ctypes.POINTER(ctypes.c_void_p)]
        x.XFree.argtypes = [ctypes.c_void_p]
        self.x11 = x
        self.dpy = x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise AssertionError(f"cannot open X display {display}")
        self.root = x.XDefaultRootWindow(self.dpy)
        self._active = x.XInternAtom(self.dpy, b"_NET_ACTIVE_WINDOW", 0)

    def active_window(self):
        """_NET_ACTIVE_WINDOW of the root window, 0 for none."""
        t, f, n, after, data = (ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(),
                                ctypes.c_ulong(), ctypes.c_void_p())
        self.x11.XGetWindowProperty(self.dpy, self.root, self._active, 0, 1, 0, 33,  # XA_WINDOW
                                    ctypes.byref(t), ctypes.byref(f), ctypes.byref(n),
                                    ctypes.byref(after), ctypes.byref(data))
        wid = ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[0] if n.value else 0
        if data:
            self.x11.XFree(data)
        return wid

    def close(self):
        if self.dpy:
            self.x11.XCloseDisplay(self.dpy)
            self.dpy = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# Processes, read from /proc: the program's helpers and what they hold in memory.

def status_kib(pid, field="VmRSS", missing=None):
    """A figure of /proc/<pid>/status in KiB (VmRSS, VmHWM, ...). A process without it (a
    zombie) gives `missing` when one is given, else the test fails."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    if missing is not None:
        return missing
    raise AssertionError(f"no {field} for process {pid}")


def children(pid):
    """The processes whose parent is pid."""
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[1]) == pid:
                    out.append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    return out


def descendants(pid):
    kids = children(pid)
    return kids + [g for k in kids for g in descendants(k)]


def web_processes(pid):
    """The WebKit web processes (which run the page) of the program pid."""
    found = []
    for p in descendants(pid):
        with contextlib.suppress(OSError):
            with open(f"/proc/{p}/comm") as f:
                if f.read().startswith("WebKitWebProces"):  # the name cut at 15 characters
                    found.append(p)
    return found


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]


def send_root_message(display, wid, message, *data):
    """An EWMH client message about window wid to the root window (what pagers and taskbars
    send, e.g. _NET_CLOSE_WINDOW, which the window manager turns into WM_DELETE_WINDOW)."""
    with _xdisplay(display) as (x11, dpy):
        ev = _ClientMessage()
        ev.type = 33  # ClientMessage
        ev.send_event = 1
        ev.window = wid
        ev.message_type = x11.XInternAtom(dpy, message.encode(), 0)
        ev.format = 32
        for i, v in enumerate(data):
            ev.data[i] = v
        mask = (1 << 19) | (1 << 20)  # SubstructureNotify | SubstructureRedirect
        x11.XSendEvent(dpy, x11.XDefaultRootWindow(dpy), 0, mask, ctypes.byref(ev))
        x11.XFlush(dpy)


class Program:
    """A program started on the display, in its own process group, output in log files."""

    def __init__(self, argv, env, logdir, name):
        self.name = name
        self.out_path = os.path.join(logdir, f"{name}.out")
        self.err_path = os.path.join(logdir, f"{name}.err")
        self._out = open(self.out_path, "wb")
        self._err = open(self.err_path, "wb")
        self.proc = subprocess.Popen(argv, env=env, stdout=self._out, stderr=self._err,
                                     stdin=subprocess.PIPE, start_new_session=True)
        self.pid = self.proc.pid

    def send(self, line):
        """Writes one line to the program's standard input."""
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def wait_output(self, text, timeout=20.0):
        """Waits until the program's standard output contains text; the output so far."""
        return wait_for(f"{text!r} in the output of {self.name}",
                        lambda: text in self.output() and self.output(), timeout)

    def output(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def errors(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def running(self):
        return self.proc.poll() is None

    def wait(self, timeout=15.0):
        """The exit code; fails when the program does not end in time."""
        return self.proc.wait(timeout)

    def stop(self):
        _stop(self.proc)
        with contextlib.suppress(OSError):
            self.proc.stdin.close()
        self._out.close()
        self._err.close()


# ---- the desktops of the table ----
#
# Each entry is one desktop a player may run, installed from Debian by scripts/setup.sh: how its
# window manager and its tray start, and what its window manager does. A desktop whose tray is
# a program of its own (tint2) can lose and regain it in a case (stop_tray, start_tray); one
# whose tray is part of the window manager or its bar cannot.

class DesktopKind:
    """openbox with tint2: the reference desktop, and the base of the others."""
    name = "openbox"
    # The window manager minimises (iconifies) windows; tiling ones keep every window on screen.
    minimises = True
    # The tray is a program of its own, which stop_tray/start_tray end and start.
    separate_tray = True

    def wm_argv(self, d, tray):
        return ["openbox", "--sm-disable"]

    def tray_argv(self, d):
        return ["tint2"]

    def prepare(self, d, tray):
        """Writes the desktop's configuration below d.root before anything starts."""


class IceWM(DesktopKind):
    """icewm with its own task bar and tray."""
    name = "icewm"
    separate_tray = False

    def prepare(self, d, tray):
        folder = os.path.join(d.env()["HOME"], ".icewm")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "preferences"), "w") as f:
            f.write(f"ShowTaskBar=1\nTaskBarShowTray={int(tray)}\nTaskBarShowClock=0\n"
                    "TaskBarShowMailboxStatus=0\nTaskBarShowCPUStatus=0\n"
                    "TaskBarShowNetStatus=0\nTaskBarShowMEMStatus=0\nShowWelcome=0\n"
                    "ShowThemesMenu=0\n")
        with open(os.path.join(folder, "startup"), "w") as f:
            f.write("#!/bin/sh\n")

    def wm_argv(self, d, tray):
        return ["icewm", "--replace"]

    def tray_argv(self, d):
        return None


class I3(DesktopKind):
    """i3, a tiling window manager, with i3bar's tray (none when tray=False: `tray_output
    none`, as many i3 users have it)."""
    name = "i3"
    minimises = False
    separate_tray = False

    def prepare(self, d, tray):
        self.config = os.path.join(d.root, "i3.config")
        with open(self.config, "w") as f:
            # The tray goes on the primary output by default, and Xvfb has none: its one
            # output (RandR) is named.
            f.write("# i3 config file (v4)\n"
                    "font pango:monospace 8\n"
                    "bar {\n"
                    "    status_command sh -c 'while :; do echo; sleep 3600; done'\n"
                    f"    tray_output {'screen' if tray else 'none'}\n"
                    "}\n")

    def wm_argv(self, d, tray):
        return ["i3", "-c", self.config]

    def tray_argv(self, d):
        return None


DESKTOPS = {kind.name: kind for kind in (DesktopKind, IceWM, I3)}
DEFAULT_DESKTOP = "openbox"


class Desktop:
    """Xvfb on a free display number (-displayfd), a window manager and a tray on it (openbox
    and tint2 unless `kind` names another entry of DESKTOPS); everything started here is ended
    by close(), also when a test fails. Use as a context manager.

    root: a private folder for the run: HOME, XDG folders and logs live below it.
    tray: start the tray with the desktop (stop_tray/start_tray change that later, where the
    tray is a program of its own).
    """

    def __init__(self, artifacts, name, size=(1600, 1000), tray=True, kind=DEFAULT_DESKTOP):
        if not shutil.which("Xvfb"):
            raise Unavailable("Xvfb is not installed (Debian package xvfb)")
        self.kind = DESKTOPS[kind]()
        self.artifacts = artifacts
        self.name = name
        os.makedirs(artifacts, exist_ok=True)
        self.root = tempfile.mkdtemp(prefix=f"kv-desktop-{name}-")
        self.logdir = os.path.join(self.root, "logs")
        os.makedirs(self.logdir)
        self._procs = []
        self._programs = []
        self.size = size
        self.display = None
        self.with_tray = tray
        self._tray = None
        self._tray_starts = 0

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    # ---- start and stop ----

    def _start(self):
        r, w = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", f"{self.size[0]}x{self.size[1]}x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(w,), stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(self.logdir, "xvfb.err"), "wb"), start_new_session=True)
        os.close(w)
        self._procs.append(xvfb)
        number = b""
        deadline = time.monotonic() + 20
        with os.fdopen(r, "rb", buffering=0) as pipe:
            while not number.endswith(b"\n"):
                if time.monotonic() > deadline or xvfb.poll() is not None:
                    raise AssertionError("Xvfb did not start: " + self._log("xvfb.err"))
                if not select.select([pipe], [], [], 0.2)[0]:
                    continue
                chunk = pipe.read(16)
                if not chunk:
                    break
                number += chunk
        if not number.strip():
            raise AssertionError("Xvfb did not report a display: " + self._log("xvfb.err"))
        self.display = ":" + number.decode().strip()
        self._start_session()

    def _start_session(self):
        """The window manager and, with tray=True, the tray, of this desktop's kind. A desktop
        class of its own (desktop_xfce.XfceDesktop) overrides this together with start_tray,
        stop_tray and tray_icon."""
        self.kind.prepare(self, self.with_tray)
        wm = self.kind.wm_argv(self, self.with_tray)
        if not shutil.which(wm[0]):
            raise AssertionError(f"{wm[0]} is not installed (scripts/setup.sh installs it)")
        self._procs.append(subprocess.Popen(
            wm, env=self.env(), stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(self.logdir, f"{self.kind.name}.err"), "wb"),
            start_new_session=True))
        # The window manager owns the screen once it has set _NET_SUPPORTING_WM_CHECK.
        wait_for("the window manager", lambda: "window id" in self.x("xprop", "-root",
                                                                       "_NET_SUPPORTING_WM_CHECK"))
        if self.with_tray:
            if self.kind.separate_tray:
                self.start_tray()
            else:
                self._tray = True  # the window manager's own
                wait_for("the tray", lambda: self._tray_owned())

    def _tray_owned(self):
        return selection_owner(self.display, "_NET_SYSTEM_TRAY_S0") != 0

    def start_tray(self):
        """Starts the tray (tint2) and waits until it owns the tray selection."""
        argv = self.kind.tray_argv(self)
        if argv is None:
            raise AssertionError(f"the tray of {self.kind.name} is not a program of its own")
        if not shutil.which(argv[0]):
            raise AssertionError(f"{argv[0]} is not installed")
        self._tray_starts += 1
        self._tray = subprocess.Popen(
            argv, env=self.env(), stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(self.logdir, f"tray-{self._tray_starts}.err"), "wb"),
            start_new_session=True)
        self._procs.append(self._tray)
        wait_for("the tray", lambda: self._tray_owned())

    def stop_tray(self):
        """Ends the tray, as when a panel crashes or is replaced; waits until it is gone."""
        if not self.kind.separate_tray:
            raise AssertionError(f"the tray of {self.kind.name} is not a program of its own")
        if self._tray is not None:
            _stop(self._tray)
            self._procs.remove(self._tray)
            self._tray = None
        wait_for("the tray to go", lambda: not self._tray_owned())

    def tray_icon(self, pid, timeout=20.0):
        """Waits for the tray icon of process pid: a small viewable window with its
        _NET_WM_PID that the tray has embedded (its parent is the tray's panel, not the root
        window or a window manager's frame); its id."""
        def find():
            for w in self.x("xdotool", "search", "--all", "--onlyvisible", "--pid",
                            str(pid), "--name", "").split():
                with contextlib.suppress(AssertionError, KeyError, ValueError):
                    _, _, width, height, state = self.geometry(int(w))
                    if state == "IsViewable" and width <= 64 and height <= 64 and \
                            self._embedded(int(w)):
                        return int(w)
            return None
        return wait_for(f"the tray icon of {pid}", find, timeout)

    def _embedded(self, wid):
        """Whether the window sits in a tray: it carries _XEMBED_INFO and its parent is not
        the root window."""
        if "_XEMBED_INFO" not in self.x("xprop", "-id", str(wid), "_XEMBED_INFO") or \
                "not found" in self.x("xprop", "-id", str(wid), "_XEMBED_INFO"):
            return False
        out = self.x("xwininfo", "-tree", "-id", str(wid))
        return "Parent window id:" in out and "(the root window)" not in next(
            line for line in out.splitlines() if "Parent window id:" in line)

    def active_window(self):
        """The window the window manager reports as active (_NET_ACTIVE_WINDOW), 0 for none."""
        out = self.x("xprop", "-root", "_NET_ACTIVE_WINDOW")
        try:
            return int(out.split("#")[1].split(",")[0].strip(), 16)
        except (IndexError, ValueError):
            return 0

    def close(self):
        for p in reversed(self._programs):
            p.stop()
        self._programs.clear()
        for p in reversed(self._procs):
            _stop(p)
        self._procs.clear()
        shutil.rmtree(self.root, ignore_errors=True)

    def _log(self, name):
        with contextlib.suppress(OSError), open(os.path.join(self.logdir, name),
                                                encoding="utf-8", errors="replace") as f:
            return f.read()
        return ""

    def keep_logs(self):
        """Copies the run's logs into the artefacts folder (call when a test failed)."""
        dest = os.path.join(self.artifacts, f"{self.name}-logs")
        shutil.rmtree(dest, ignore_errors=True)
        shutil.copytree(self.logdir, dest)
        return dest

    # ---- environment and tools ----

    def env(self, extra=None, drop=()):
        """Environment for programs on this display: private HOME and XDG folders; the names in
        drop are left out."""
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("XDG_", "WAYLAND_", "DBUS_SESSION"))}
        home = os.path.join(self.root, "home")
        runtime = os.path.join(self.root, "runtime")
        for d in (home, runtime):
            os.makedirs(d, mode=0o700, exist_ok=True)
        env.update({
            "DISPLAY": self.display or "",
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_RUNTIME_DIR": runtime,
            "NO_AT_BRIDGE": "1",
            "GTK_A11Y": "none",
        })
        env.update(extra or {})
        for name in drop:
            env.pop(name, None)
        return env

    def x(self, *argv, check=False):
        """Runs an X tool on this display; its standard output ('' on failure unless check)."""
        r = subprocess.run(argv, env=self.env(), capture_output=True, text=True, timeout=20)
        if check and r.returncode != 0:
            raise AssertionError(f"{' '.join(argv)} failed: {r.stderr.strip()}")
        return r.stdout if r.returncode == 0 else ""

    def start(self, argv, env=None, name=None, drop=()):
        """Starts a program on the display; stopped by close(). drop: environment variables to
        leave out."""
        name = name or os.path.basename(argv[0])
        p = Program(argv, self.env(env, drop), self.logdir, f"{name}-{len(self._programs)}")
        self._programs.append(p)
        return p

    # ---- windows ----

    def windows(self, title, pid=None, visible_only=False):
        """Ids of top-level client windows with exactly this title (optionally of one pid)."""
        # --all: every condition must hold (xdotool's default is any, which would let a window
        # of another program with this title through a pid filter).
        argv = ["xdotool", "search", "--all"]
        if pid is not None:
            argv += ["--pid", str(pid)]
        argv += ["--name", f"^{title}$"]
        if visible_only:
            argv.insert(2, "--onlyvisible")
        # xdotool matches names without regard to case; the title must match exactly.
        return [int(w) for w in self.x(*argv).split()
                if self.x("xdotool", "getwindowname", w).rstrip("\n") == title]

    def find_window(self, title, pid=None, timeout=20.0):
        """Waits for a mapped top-level window with this title; its id."""
        return wait_for(f'a visible window titled "{title}"',
                        lambda: (self.windows(title, pid, visible_only=True) or [None])[0],
                        timeout)

    def geometry(self, wid):
        """(x, y, width, height, map_state) of a window, from xwininfo."""
        # While the window manager unframes a window that is being hidden, xwininfo can meet
        # the frame it is destroying and fail; the next query sees the finished state.
        for attempt in range(5):
            try:
                out = self.x("xwininfo", "-id", str(wid), check=True)
                break
            except AssertionError:
                if attempt == 4:
                    raise
                time.sleep(0.1)
        info = {}
        for line in out.splitlines():
            if ":" in line:
                k, _, v = line.strip().partition(":")
                info[k.strip()] = v.strip()
        return (int(info["Absolute upper-left X"]), int(info["Absolute upper-left Y"]),
                int(info["Width"]), int(info["Height"]), info["Map State"])

    def prop(self, wid, name):
        """The raw xprop text of one property ('' when unset)."""
        out = self.x("xprop", "-id", str(wid), name)
        return "" if "not found" in out or "no such atom" in out else out.strip()

    def close_window(self, wid):
        """Asks the window manager to close the window, as a title bar's close button or a
        taskbar would: the program gets WM_DELETE_WINDOW. (xdotool windowclose destroys the
        window instead, which no user action does.)"""
        send_root_message(self.display, wid, "_NET_CLOSE_WINDOW", 0, 2)

    def screenshot(self, name):
        """The whole screen as PNG into the artefacts folder; its path."""
        path = os.path.join(self.artifacts, f"{name}.png")
        subprocess.run(["import", "-window", "root", path], env=self.env(), check=True,
                       capture_output=True, timeout=30)
        return path


class WebDriverError(AssertionError):
    pass


class WebDriver:
    """WebKitWebDriver on a free loopback port and one session that starts `binary` on the
    desktop with --automation followed by args. (WebKitWebDriver passes --automation only to
    its default browser; with browser options of our own it has to be in the list.) The
    program's environment is the driver's: pass it as env. Use as a context manager."""

    def __init__(self, desktop, binary, args=(), env=None):
        if not shutil.which("WebKitWebDriver"):
            raise AssertionError("WebKitWebDriver is not installed (package webkit2gtk-driver)")
        self.desktop = desktop
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.driver = desktop.start(["WebKitWebDriver", f"--port={self.port}",
                                     "--host=127.0.0.1"], env=env, name="webdriver")
        self.binary = binary
        self.args = ["--automation", *args]
        self.session = None

    def __enter__(self):
        wait_for("WebKitWebDriver", self._ready, timeout=20)
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": self.binary, "args": self.args}}}}
        self.session = self._request("POST", "/session", caps, timeout=60)["sessionId"]
        return self

    def __exit__(self, *exc):
        if self.session:
            with contextlib.suppress(Exception):
                self._request("DELETE", f"/session/{self.session}", timeout=10)
        self.driver.stop()
        return False

    def _ready(self):
        try:
            return self._request("GET", "/status", timeout=2).get("ready", False)
        except (OSError, WebDriverError):
            return False

    def _request(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            text = e.read().decode(errors="replace")
            raise WebDriverError(f"{method} {path}: {e.code} {text}") from None

    def cmd(self, method, path, body=None, timeout=30):
        return self._request(method, f"/session/{self.session}{path}", body, timeout)

    def execute(self, script, *args):
        """Runs a function body in the page; its return value."""
        return self.cmd("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args, timeout=30):
        """Runs a function body whose last argument is the callback; the value passed to it."""
        return self.cmd("POST", "/execute/async", {"script": script, "args": list(args)},
                        timeout=timeout + 5)

    def call(self, name, *args, timeout=30):
        """window.korvane.call(name, ...args) in the page: {"ok": result} or {"error": text}."""
        return self.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.korvane.call(arguments[0], ...arguments[1])"
            ".then(v => done({ok: v}), e => done({error: e instanceof Error ? e.message :"
            " 'not an Error: ' + String(e)}));", name, list(args), timeout=timeout)

    def url(self):
        return self.cmd("GET", "/url")

    def wait_page(self, timeout=20):
        """Waits until the page's document is complete and the host runtime is present."""
        return wait_for("the page", lambda: self.execute(
            "return document.readyState === 'complete' && !!window.korvane;"), timeout)

    def pid_of_browser(self, title="Korvane"):
        """The process id of the program's window (xdotool reads _NET_WM_PID)."""
        wid = self.desktop.find_window(title)
        out = self.desktop.x("xdotool", "getwindowpid", str(wid), check=True)
        return int(out.strip())


def run_case(artifacts, name, case, tray=True, kind=DEFAULT_DESKTOP, desktop=None):
    """Runs case(d) on a fresh desktop (of DESKTOPS' `kind`) named name and gives the exit code:
    0 when it passes, SKIP without Xvfb, 1 when it fails, after printing the traceback, a
    screenshot (`<name>-failed.png`) and where the logs were kept. desktop: a desktop class of
    its own (desktop_xfce.XfceDesktop) in place of the table's."""
    if desktop is None and kind in OWN_CLASS:
        desktop = OWN_CLASS[kind]()
    try:
        desktop = desktop(artifacts, name, tray=tray) if desktop else \
            Desktop(artifacts, name, tray=tray, kind=kind)
        with desktop as d:
            try:
                case(d)
            except BaseException:
                traceback.print_exc()
                with contextlib.suppress(Exception):
                    print("screenshot:", d.screenshot(f"{name}-failed"))
                print("logs:", d.keep_logs())
                return 1
    except Unavailable as e:
        print(f"SKIP: {e}")
        return SKIP
    print(f"{name}: ok")
    return 0


# The desktops a case marked with `desktops=TABLE` runs on besides the default one.
TABLE = tuple(name for name in DESKTOPS if name != DEFAULT_DESKTOP)


def _xfce_desktop():
    from desktop_xfce import XfceDesktop
    return XfceDesktop


# Desktops that are a class of their own rather than a kind of window manager and tray: xfwm4
# with xfce4-panel on a private session bus, where our icon is a StatusNotifierItem (no X
# window of ours: cases that click the icon as an X window run on it through test_sni_tray.py).
OWN_CLASS = {"xfce": _xfce_desktop}
# The table with those desktops too, for cases that need no tray icon as an X window.
WIDE_TABLE = TABLE + tuple(OWN_CLASS)


def needs(*programs, tray=True, display=True, listed=True, desktops=()):
    """Marks a case of a test script: the programs its test is given (`--<program> PATH`, in
    place of the script's default), whether its desktop has a tray, whether it runs on a desktop
    at all (case(args) then), whether `--list` names it (a case whose test is made elsewhere),
    and the other desktops of DESKTOPS it also runs on (one test each, `<case>.<desktop>`)."""
    def mark(case):
        case.needs, case.tray, case.display, case.listed = programs, tray, display, listed
        case.desktops = desktops
        return case
    return mark


def main_of(namespace, programs, prefix="", call=None, desktop=None):
    """The entry of a test script whose cases are its functions `case_<name>(args, d)` (or
    call(case, args, d)). `script --list` prints one line per case, its name and the programs it
    needs, and tests/desktop/CMakeLists.txt makes a test of each line, so the names are written
    only here; a case that also runs on other desktops gets a line `<case>.<desktop>` for each.
    `script [--<program> PATH]... --artifacts DIR <case>[.<desktop>]` runs one case on a fresh
    desktop named <prefix><case>[-<desktop>]."""
    import argparse
    import sys
    cases = {n[5:]: f for n, f in namespace.items() if n.startswith("case_") and callable(f)}
    needed = {name: getattr(f, "needs", programs) for name, f in cases.items()}
    runs = {}
    for name, f in cases.items():
        runs[name] = (name, DEFAULT_DESKTOP)
        for kind in getattr(f, "desktops", ()):
            runs[f"{name}.{kind}"] = (name, kind)
    if sys.argv[1:] == ["--list"]:
        for run in sorted(runs):
            name = runs[run][0]
            if getattr(cases[name], "listed", True):
                print(run, *needed[name])
        return 0
    ap = argparse.ArgumentParser()
    for program in sorted({p for ps in needed.values() for p in ps}):
        ap.add_argument(f"--{program}")
    ap.add_argument("--artifacts", required=True)
    ap.add_argument("case", choices=sorted(runs))
    args = ap.parse_args()
    name, kind = runs[args.case]
    case = cases[name]
    missing = [p for p in needed[name] if not getattr(args, p)]
    if missing:
        ap.error(f"{name} needs " + " ".join(f"--{p}" for p in missing))
    if not getattr(case, "display", True):
        case(args)
        print(f"{prefix}{name}: ok")
        return 0
    call = call or (lambda case, args, d: case(args, d))
    desktop_name = prefix + name + ("" if kind == DEFAULT_DESKTOP else f"-{kind}")
    return run_case(args.artifacts, desktop_name, lambda d: call(case, args, d),
                    tray=getattr(case, "tray", True), kind=kind, desktop=desktop)


def _main(argv):
    """python3 kvdesktop.py [--artifacts DIR] -- COMMAND [ARGS...]

    Runs COMMAND with DISPLAY (and private HOME/XDG folders) pointing at a fresh desktop, then
    tears the desktop down. Exit code: COMMAND's, or 77 when there is no Xvfb."""
    import argparse
    ap = argparse.ArgumentParser(description=_main.__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--artifacts", default=os.path.join(tempfile.gettempdir(), "kv-desktop"))
    ap.add_argument("--desktop", choices=sorted(DESKTOPS), default=DEFAULT_DESKTOP)
    ap.add_argument("--no-tray", action="store_true")
    ap.add_argument("command", nargs=argparse.REMAINDER)
    a = ap.parse_args(argv)
    command = a.command[1:] if a.command[:1] == ["--"] else a.command
    if not command:
        ap.error("no command given")
    try:
        desktop = Desktop(a.artifacts, "run", tray=not a.no_tray, kind=a.desktop)
    except Unavailable as e:
        print(f"SKIP: {e}")
        return SKIP
    with desktop as d:
        return subprocess.run(command, env=d.env()).returncode


if __name__ == "__main__":
    import sys
    sys.exit(_main(sys.argv[1:]))
