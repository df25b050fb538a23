#!/usr/bin/env python3
"""Start-up figures of the real program against the simulator on a private Xvfb: time from
process start to the page's first paint and to the frame that first shows the simulator's
servers, and the resident memory of the program (and of WebKit's helper processes) after start.
Prints figures only.

    program_startup.py --korvane PATH --sim PATH [--servers 2000] [--runs 5]
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "desktop"))
from kvdesktop import Desktop, WebDriver, descendants, status_kib, wait_for  # noqa: E402


def process_start_epoch_ms(pid):
    """When the process started, in epoch milliseconds (from /proc)."""
    with open(f"/proc/{pid}/stat") as f:
        ticks = int(f.read().rsplit(")", 1)[1].split()[19])
    with open("/proc/stat") as f:
        btime = next(int(line.split()[1]) for line in f if line.startswith("btime"))
    return (btime + ticks / os.sysconf("SC_CLK_TCK")) * 1000


def one_run(d, korvane, sim_base):
    env = {"KORVANE_API_BASE": sim_base, "KORVANE_HUB_URL": sim_base}
    with WebDriver(d, korvane, env=env) as wd:
        wd.wait_page(timeout=60)
        pid = wd.pid_of_browser()
        marks = wait_for("the first rows", lambda: wd.execute(
            "const p = performance.getEntriesByType('paint')"
            ".find(e => e.name === 'first-contentful-paint');"
            "const r = performance.getEntriesByName('korvane:first-rows-drawn')[0];"
            "return p && r ? [performance.timeOrigin + p.startTime,"
            " performance.timeOrigin + r.startTime] : null;"), timeout=60, interval=0.2)
        start = process_start_epoch_ms(pid)
        time.sleep(3)  # settle: latency measurements and pushes of the first seconds
        own = status_kib(pid)
        helpers = sum(status_kib(k, missing=0) for k in descendants(pid))
        return marks[0] - start, marks[1] - start, own / 1024, (own + helpers) / 1024


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--korvane", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--servers", type=int, default=2000)
    ap.add_argument("--runs", type=int, default=5)
    a = ap.parse_args()
    sim = subprocess.Popen([a.sim, "--port", "0", "--servers", str(a.servers)],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    base = "http://" + re.search(r"127\.0\.0\.1:\d+", sim.stdout.readline()).group(0)
    results = []
    try:
        with Desktop("/tmp/kv-bench", "startup") as d:
            for _ in range(a.runs):
                results.append(one_run(d, a.korvane, base))
    finally:
        sim.terminate()
    for name, i, unit in (("first paint", 0, "ms"), ("first servers drawn", 1, "ms"),
                          ("program RSS", 2, "MiB"), ("with WebKit helpers", 3, "MiB")):
        vals = [r[i] for r in results]
        print(f"{name:22s} median {statistics.median(vals):8.1f} {unit}"
              f"   (min {min(vals):.1f}, max {max(vals):.1f}, {len(vals)} runs)")


if __name__ == "__main__":
    sys.exit(main())
