#!/usr/bin/env python3
"""Second start to window active: the running program's window is hidden in the tray, a second
`korvane` is started, and the time until the window is mapped and the window manager reports it
active (_NET_ACTIVE_WINDOW) is taken, while another program had the focus. Median and spread of --runs runs, on a private Xvfb with
openbox and tint2; the program talks to nothing (closed loopback port). Prints figures only.

    second_start.py --korvane PATH [--runs 20]
"""

import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "desktop"))
import kvdesktop  # noqa: E402
from kvdesktop import Desktop, wait_for  # noqa: E402

NOWHERE = "http://127.0.0.1:1"
ENV = {"KORVANE_API_BASE": NOWHERE, "KORVANE_HUB_URL": NOWHERE, "KORVANE_GEO_ORIGIN": NOWHERE}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--korvane", required=True)
    ap.add_argument("--runs", type=int, default=20)
    a = ap.parse_args()
    with Desktop("/tmp/kv-bench", "second-start") as d:
        p = d.start([a.korvane], env=ENV)
        wid = d.find_window("Korvane", pid=p.pid, timeout=60)
        d.tray_icon(p.pid)
        # Another program holds the focus while the window is hidden, as when a user calls
        # Korvane up from a game or a browser.
        d.start(["xmessage", "another program"], name="other")
        other = d.find_window("xmessage")
        w = kvdesktop.XConnection(d.display)
        times = []
        try:
            for _ in range(a.runs):
                d.close_window(wid)
                wait_for("hidden", lambda: d.geometry(wid)[4] == "IsUnMapped")
                d.x("xdotool", "windowactivate", "--sync", str(other))
                wait_for("the other program active", lambda: w.active_window() == other)
                env = d.env(ENV)
                t0 = time.perf_counter()
                second = kvdesktop.subprocess.Popen([a.korvane], env=env,
                                                    stdout=kvdesktop.subprocess.DEVNULL,
                                                    stderr=kvdesktop.subprocess.DEVNULL)
                while w.active_window() != wid:
                    if time.perf_counter() - t0 > 10:
                        raise SystemExit("the window did not become active within 10 s")
                    time.sleep(0.001)
                times.append((time.perf_counter() - t0) * 1000)
                if second.wait(10) != 0:
                    raise SystemExit(f"the second start ended with {second.returncode}")
        finally:
            w.close()
    report("second start to window active", times)
    # What loading the program costs before it does anything: the floor of the figure above.
    base = []
    for _ in range(a.runs):
        t0 = time.perf_counter()
        kvdesktop.subprocess.run([a.korvane, "--version"], stdout=kvdesktop.subprocess.DEVNULL,
                                 check=True)
        base.append((time.perf_counter() - t0) * 1000)
    report("korvane --version (process start and end alone)", base)


def report(what, times):
    times = sorted(times)
    q = statistics.quantiles(times, n=10)
    print(f"{what}, {len(times)} runs: median {statistics.median(times):.1f} ms,"
          f" min {times[0]:.1f}, p10 {q[0]:.1f}, p90 {q[-1]:.1f}, max {times[-1]:.1f} ms")


if __name__ == "__main__":
    main()
