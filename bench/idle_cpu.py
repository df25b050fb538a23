#!/usr/bin/env python3
"""What Korvane costs beside a game: the real program on a private Xvfb with openbox and tint2,
against `korvane-sim --servers N` ticking once a second (the simulator's default).

Per run (one program start), after the hub's transfer and the first full latency run:
- CPU of the back end, of its WebKit web process and of the whole program (the back end and all
  its helper processes) over --seconds, from /proc/PID/stat, with the window shown and nobody
  touching it, then hidden in the tray;
- the frame gaps while shown (after the CPU figure): an animation-frame loop over --gap-seconds,
  its longest gap between frames and the gaps over 50 ms;
- the time from a show (a click on the tray icon, and the overlay hotkey) until the window is
  mapped and until the first frame that shows the current list. "Current" is made exact: just
  before the show one server's map is set to a fresh marker through the simulator (the hub
  sends it as a delta at once); the list is current once the page has taken a push carrying
  that marker. "received" is when the page had it, relative to the map. The window's own pixels
  are read from the map on: "page on screen" is the first read in which the window's top band
  (title, tabs, filters) is not one flat colour, i.e. the host's cover over a shown window has
  gone; "current on screen" is the later of that and the page's first frame with the marker.

With --pileup: 50,000 servers and no ticks; once the list is in, the first full latency run's
results are pushed as they come. Prints the web process's peak memory and the slowest answer of the page (a
WebDriver script round trip) meanwhile: a page that piles up pushes stops answering.

Every figure is printed with the load average of the machine when it was taken, since the
machine may be shared. Prints figures only.

    idle_cpu.py --korvane PATH --sim PATH [--servers 10000 50000] [--runs 3] [--seconds 30]
                [--shows 5] [--gap-seconds 15] [--shows-only]
    idle_cpu.py --korvane PATH --sim PATH --pileup [--servers 50000] [--watch-seconds 90]
"""

import argparse
import ctypes
import ctypes.util
import json
import os
import statistics
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "desktop"))
import kvdesktop  # noqa: E402
from kvdesktop import Desktop, WebDriver, wait_for  # noqa: E402
from measure_host import descendants  # noqa: E402
from test_program import Sim  # noqa: E402
from test_show_frame import WindowPixels, uniform  # noqa: E402

TICKS_PER_SECOND = os.sysconf("SC_CLK_TCK")

# Installed once the page runs: every "servers-updated" the page takes is logged with the time
# it arrived (epoch ms), the time of the next frame, and whether it carried the marker map.
PAGE_LOG = """
window.__kvLog = [];
window.__kvMarker = '';
window.korvane.on('servers-updated', (p) => {
  const rows = [].concat(p.servers || [], p.added || [], p.changed || [], p.patched || []);
  const now = () => performance.timeOrigin + performance.now();
  const e = {t: now(), rows: rows.length, delta: p.delta === true,
             marker: window.__kvMarker !== '' && rows.some((r) => r.map === window.__kvMarker)};
  window.__kvLog.push(e);
  if (window.__kvLog.length > 400) window.__kvLog.splice(0, 200);
  requestAnimationFrame(() => { e.frame = now(); });
});
return true;
"""

# Frame gaps while shown and nobody touching it: an animation-frame loop for the given seconds
# (run after the CPU figure, since the loop itself makes the page draw every frame); the longest
# gap between two frames and how many were over 50 ms.
FRAME_GAPS = """
const done = arguments[arguments.length - 1];
const until = performance.now() + arguments[0] * 1000;
let last = null, longest = 0, over = 0, frames = 0;
function step(t) {
  if (last !== null) { const gap = t - last; longest = Math.max(longest, gap); if (gap > 50) over++; }
  last = t; frames++;
  if (t < until) requestAnimationFrame(step); else done({longest, over, frames});
}
requestAnimationFrame(step);
"""

# The first full latency run is over once no online row waits for its measurement.
LATENCY_PENDING = """
const done = arguments[arguments.length - 1];
window.korvane.call('GetInitialState').then((s) => done({
  count: s.count, warming: s.hub_warming, status: s.status,
  pending: s.servers.filter((r) => r.online && !r.ping_probe_done).length}),
  (e) => done({error: String(e)}));
"""


def load():
    return "load %.1f %.1f %.1f" % os.getloadavg()


class X:
    """One Xlib connection of our own: a window's map state, pointer clicks and key presses
    through XTest, cheap enough to poll every millisecond."""

    class Attrs(ctypes.Structure):
        _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int),
                    ("height", ctypes.c_int), ("border_width", ctypes.c_int),
                    ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                    ("root", ctypes.c_ulong), ("class", ctypes.c_int),
                    ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int),
                    ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                    ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int),
                    ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                    ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                    ("your_event_mask", ctypes.c_long),
                    ("do_not_propagate_mask", ctypes.c_long),
                    ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]

    def __init__(self, display):
        self.x11 = kvdesktop._xlib()
        self.xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
        self.dpy = self.x11.XOpenDisplay(display.encode())
        self.x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong,
                                                  ctypes.c_void_p]
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                ctypes.c_ulong]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                   ctypes.c_ulong]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_int, ctypes.c_ulong]
        self.keys = [self.x11.XKeysymToKeycode(self.dpy, s) for s in (0xffe3, 0xffe9, ord("k"))]

    def viewable(self, wid):
        a = X.Attrs()
        if not self.x11.XGetWindowAttributes(self.dpy, wid, ctypes.byref(a)):
            return False
        return a.map_state == 2  # IsViewable

    def hotkey(self):
        for k in self.keys:
            self.xtst.XTestFakeKeyEvent(self.dpy, k, 1, 0)
        for k in reversed(self.keys):
            self.xtst.XTestFakeKeyEvent(self.dpy, k, 0, 0)
        self.x11.XFlush(self.dpy)

    def click(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.dpy, -1, x, y, 0)
        self.xtst.XTestFakeButtonEvent(self.dpy, 1, 1, 0)
        self.xtst.XTestFakeButtonEvent(self.dpy, 1, 0, 0)
        self.x11.XFlush(self.dpy)

    def close(self):
        self.x11.XCloseDisplay(self.dpy)


def cpu_ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime, stime
    except OSError:
        return 0


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def status_kib(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def web_process(pid):
    return next((k for k in descendants(pid) if comm(k).startswith("WebKitWebProces")), None)


def cpu_over(pid, seconds):
    """Per cent of one core over the next `seconds`: back end, web process, whole program."""
    procs = [pid, *descendants(pid)]
    web = web_process(pid)
    before = {p: cpu_ticks(p) for p in procs}
    t0 = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - t0
    after = {p: cpu_ticks(p) for p in procs}
    pct = {p: 100.0 * (after[p] - before[p]) / TICKS_PER_SECOND / elapsed for p in procs}
    return {"back end": pct[pid], "web process": pct.get(web, 0.0),
            "whole program": sum(pct.values())}


def wait_settled(wd, servers, timeout):
    """Waits until the list holds the world and the first full latency run is over."""
    wd.cmd("POST", "/timeouts", {"script": 120_000})

    last = {}

    # Servers that a tick brings online after the run are measured only once on screen, so
    # some always wait: the run is over once few wait and their number stands still.
    def done():
        s = wd.execute_async(LATENCY_PENDING, timeout=120)
        before = last.get("pending")
        last.update(s)
        return ("error" not in s and not s["warming"] and s["count"] >= servers * 0.9 and
                s["pending"] <= servers // 10 and before is not None and
                abs(before - s["pending"]) <= servers // 100 and
                s["status"].startswith("Connected to hub"))
    try:
        wait_for("the list and the first latency run", done, timeout=timeout, interval=2)
    except AssertionError:
        print(f"  last state: {last}", flush=True)
        raise


class Marker:
    """Sets one server's map to a fresh marker through the simulator."""

    def __init__(self, sim, wd):
        self.sim, self.wd, self.n = sim, wd, 0

    def set(self):
        self.n += 1
        name = f"bench_marker_{self.n}"
        self.wd.execute("window.__kvMarker = arguments[0]; return true;", name)
        with urllib.request.urlopen(f"{self.sim.base}/_sim/set?id=1&map={name}", timeout=10):
            pass
        return name


# The window's top band, read to tell the page from the host's flat cover.
TOP_BAND = (0, 0, 1000, 40)


def timed_show(d, wd, x, xp, wid, marker, trigger, hide):
    """One show: marker set while hidden, the trigger, then the map, the window's pixels and
    the page's log."""
    marker.set()
    time.sleep(0.5)  # the back end has the marker (hub delta) before the show
    t0 = time.time() * 1000
    trigger()
    mapped = None
    deadline = time.monotonic() + 10
    while mapped is None and time.monotonic() < deadline:
        if x.viewable(wid):
            mapped = time.time() * 1000
        else:
            time.sleep(0.001)
    page_seen = None
    until = time.monotonic() + 1.5
    while time.monotonic() < until:
        if page_seen is None and mapped is not None:
            pixels = xp.read(wid, TOP_BAND)
            if pixels is not None and not uniform(pixels):
                page_seen = time.time() * 1000
        time.sleep(0.0005 if page_seen is None else 0.05)
    log = wd.execute("return window.__kvLog.filter((e) => e.marker);")
    hide()
    wait_for("hidden again", lambda: not x.viewable(wid), timeout=10)
    time.sleep(2)
    wd.execute("window.__kvLog = []; return true;")
    if mapped is None or not log:
        return None
    first = log[0]
    frame = first.get("frame")
    seen = page_seen - mapped if page_seen else None
    return {"map": mapped - t0, "received after map": first["t"] - mapped,
            "frame after map": (frame - mapped) if frame else None,
            "current frame after trigger": (frame - t0) if frame else None,
            "page on screen after map": seen,
            "current on screen after map": max(frame - mapped, seen)
            if frame and seen is not None else None}


def one_run(a, n, figures):
    sim = Sim(a.sim, "--servers", str(n))
    try:
        with Desktop(tempfile.mkdtemp(prefix="kv-bench-"), "idle-cpu") as d:
            settings = os.path.join(d.env()["XDG_CONFIG_HOME"], "Korvane", "settings.json")
            os.makedirs(os.path.dirname(settings), exist_ok=True)
            with open(settings, "w") as f:
                json.dump({"start_with_pc": False, "overlay_hotkey": {
                    "enabled": True, "ctrl": True, "alt": True, "key": "K"}}, f)
            env = {"KORVANE_API_BASE": sim.base, "KORVANE_HUB_URL": sim.base,
                   "KORVANE_GEO_ORIGIN": sim.base}
            with WebDriver(d, a.korvane, env=env) as wd:
                wd.wait_page(timeout=120)
                wd.execute(PAGE_LOG)
                wid = d.find_window("Korvane")
                pid = int(d.x("xdotool", "getwindowpid", str(wid), check=True).strip())
                icon = d.tray_icon(pid)
                wait_settled(wd, n, timeout=600)
                time.sleep(5)
                if not a.shows_only:
                    record(figures, n, "shown idle", cpu_over(pid, a.seconds))
                    gaps = wd.execute_async(FRAME_GAPS, a.gap_seconds,
                                            timeout=a.gap_seconds + 60)
                    record_gaps(figures, n, gaps)
                d.close_window(wid)
                wait_for("hidden in the tray", lambda: d.geometry(wid)[4] != "IsViewable")
                time.sleep(5)
                if not a.shows_only:
                    record(figures, n, "hidden in tray", cpu_over(pid, a.seconds))

                x = X(d.display)
                marker = Marker(sim, wd)
                ix, iy, iw, ih, _ = d.geometry(icon)
                try:
                    with WindowPixels(d.display) as xp:
                        for _ in range(a.shows):
                            r = timed_show(d, wd, x, xp, wid, marker,
                                           lambda: x.click(ix + iw // 2, iy + ih // 2),
                                           lambda: d.close_window(wid))
                            record_show(figures, n, "tray click", r)
                        for _ in range(a.shows):
                            r = timed_show(d, wd, x, xp, wid, marker, x.hotkey, x.hotkey)
                            record_show(figures, n, "hotkey", r)
                finally:
                    x.close()
    finally:
        sim.close()


def record(figures, n, what, cpu):
    where = load()
    for k, v in cpu.items():
        figures.setdefault((n, f"{what}: {k} (% of a core)"), []).append((v, where))
    print(f"  {n} servers, {what}: " +
          ", ".join(f"{k} {v:.1f} %" for k, v in cpu.items()) + f"  [{where}]", flush=True)


def record_gaps(figures, n, gaps):
    where = load()
    figures.setdefault((n, "shown idle: longest frame gap (ms)"), []).append(
        (gaps["longest"], where))
    figures.setdefault((n, "shown idle: frame gaps over 50 ms"), []).append((gaps["over"], where))
    print(f"  {n} servers, shown idle: longest frame gap {gaps['longest']:.0f} ms, "
          f"{gaps['over']} gaps over 50 ms in {gaps['frames']} frames  [{where}]", flush=True)


def record_show(figures, n, how, r):
    where = load()
    if r is None:
        figures.setdefault((n, f"show by {how}: no current list within 1.5 s"), []).append(
            (1, where))
        print(f"  {n} servers, show by {how}: no current list seen  [{where}]", flush=True)
        return
    for k, v in r.items():
        if v is not None:
            figures.setdefault((n, f"show by {how}: {k} (ms)"), []).append((v, where))
    print(f"  {n} servers, show by {how}: " +
          ", ".join(f"{k} {v:.0f} ms" for k, v in r.items() if v is not None) + f"  [{where}]",
          flush=True)


def pileup(a):
    n = a.servers[0]
    sim = Sim(a.sim, "--servers", str(n), "--delta-interval-ms", "0")
    peak = {"web hwm": 0, "web rss": 0, "backend hwm": 0}
    slowest = [0.0]
    stop = threading.Event()
    try:
        with Desktop(tempfile.mkdtemp(prefix="kv-bench-"), "pileup") as d:
            env = {"KORVANE_API_BASE": sim.base, "KORVANE_HUB_URL": sim.base,
                   "KORVANE_GEO_ORIGIN": sim.base}
            with WebDriver(d, a.korvane, env=env) as wd:
                wd.wait_page(timeout=120)
                wid = d.find_window("Korvane")
                pid = int(d.x("xdotool", "getwindowpid", str(wid), check=True).strip())
                # The watch starts with the hub's transfer done, so it covers the full run.
                wait_for("the list", lambda: wd.execute(
                    "const t = document.getElementById('server-count').textContent;"
                    "const m = t.replace(/,/g, '').match(/(\\d+) server/);"
                    "return m ? parseInt(m[1], 10) : 0;") >= n * 0.9, timeout=600, interval=1)

                def watch():
                    while not stop.is_set():
                        web = web_process(pid)
                        if web:
                            peak["web hwm"] = max(peak["web hwm"], status_kib(web, "VmHWM"))
                            rss = status_kib(web, "VmRSS")
                            peak["web rss"] = max(peak["web rss"], rss)
                            if rss > a.rss_limit_mib * 1024:
                                print(f"  web process over {a.rss_limit_mib} MiB: stopping",
                                      flush=True)
                                os.kill(pid, 9)
                                stop.set()
                        peak["backend hwm"] = max(peak["backend hwm"],
                                                  status_kib(pid, "VmHWM"))
                        time.sleep(0.25)
                watcher = threading.Thread(target=watch, daemon=True)
                watcher.start()
                t_end = time.monotonic() + a.watch_seconds
                while time.monotonic() < t_end and not stop.is_set():
                    t0 = time.monotonic()
                    try:
                        wd.execute("return 1;")
                    except Exception as e:  # noqa: BLE001 - a page that no longer answers
                        print(f"  the page did not answer: {e}", flush=True)
                        slowest[0] = max(slowest[0], time.monotonic() - t0)
                        break
                    slowest[0] = max(slowest[0], time.monotonic() - t0)
                    time.sleep(0.25)
                stop.set()
                watcher.join()
    finally:
        sim.close()
    print(f"{n} servers, full latency run: web process peak {peak['web hwm'] / 1024:.0f} MiB"
          f" (VmHWM; RSS seen up to {peak['web rss'] / 1024:.0f} MiB), back end peak "
          f"{peak['backend hwm'] / 1024:.0f} MiB, slowest page answer {slowest[0] * 1000:.0f} ms"
          f" over {a.watch_seconds} s  [{load()}]")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--korvane", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--servers", type=int, nargs="+", default=None)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--shows", type=int, default=5)
    ap.add_argument("--gap-seconds", type=float, default=15)
    ap.add_argument("--pileup", action="store_true")
    ap.add_argument("--shows-only", action="store_true",
                    help="only the show figures (no CPU or frame-gap figures)")
    ap.add_argument("--watch-seconds", type=int, default=90)
    ap.add_argument("--rss-limit-mib", type=int, default=4096)
    a = ap.parse_args()
    if a.pileup:
        a.servers = a.servers or [50000]
        pileup(a)
        return 0
    a.servers = a.servers or [10000, 50000]
    figures = {}
    for n in a.servers:
        for i in range(a.runs):
            print(f"run {i + 1} of {a.runs}, {n} servers", flush=True)
            one_run(a, n, figures)
    print()
    for (n, what), vals in sorted(figures.items()):
        v = [x for x, _ in vals]
        print(f"{n:6d} servers  {what:55s} median {statistics.median(v):8.1f}"
              f"   (min {min(v):.1f}, max {max(v):.1f}, {len(v)} samples)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
