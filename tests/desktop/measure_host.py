#!/usr/bin/env python3
"""Measures the window host with kv_host_probe and the embedded page on a private Xvfb:
time from process start to the page's first paint, resident memory after start (the program
and WebKit's helper processes), and the cost of one pushed event of a few megabytes until the
page's subscriber has it. Prints figures only; it asserts no speed.

    measure_host.py --probe PATH [--runs 5] [--payload 5000000]
"""

import argparse
import json
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kvdesktop import Desktop, descendants, status_kib, wait_for  # noqa: E402

# Runs in the page at domReady: the first frame after the document is ready is reported with
# the page's own clock (epoch ms), and the subscriber answers each "bench" push at once.
PAGE_SCRIPT = """
(() => {
  const k = window.korvane;
  requestAnimationFrame(() => requestAnimationFrame(() => {
    const fcp = performance.getEntriesByType('paint').find(e => e.name === 'first-contentful-paint');
    k.call('Mark', 'paint', {
      frame_epoch_ms: performance.timeOrigin + performance.now(),
      fcp_epoch_ms: fcp ? performance.timeOrigin + fcp.startTime : null,
    });
  }));
  k.on('bench', (p) => {
    const rows = p && p.servers ? p.servers.length : -1;
    k.call('BenchDone').then(ms => k.call('Mark', 'bench', {ms, rows}));
  });
})();
"""


def stats(p, n):
    p.send("Stats")
    wait_for("Stats", lambda: p.output().count("reply Stats:") >= n)
    return json.loads(p.output().split("reply Stats: ")[n].splitlines()[0])


def one_run(d, probe, payload):
    p = d.start([probe], env={"KV_PROBE_ON_READY": PAGE_SCRIPT}, name="probe")
    asked = 0
    try:
        def painted():
            nonlocal asked
            asked += 1
            s = stats(p, asked)
            return s if "paint" in s["marks"] else None
        s = wait_for("the first paint", painted, timeout=60, interval=0.3)
        start = s["process_start_ms"]
        paint = s["marks"]["paint"]
        time.sleep(2)  # let start-up settle before memory is read
        own = status_kib(p.pid)
        total = own + sum(status_kib(k, missing=0) for k in descendants(p.pid))
        results = {"start_to_frame_ms": paint["frame_epoch_ms"] - start,
                   "start_to_fcp_ms": (paint["fcp_epoch_ms"] or 0) - start,
                   "rss_kib": own, "rss_with_webkit_kib": total}
        for label, size in (("small", 100), ("big", payload)):
            p.send('Mark ["bench", null]')
            p.send(f"EmitBig [{size}]")

            def done():
                nonlocal asked
                asked += 1
                return stats(p, asked)["marks"].get("bench")
            b = wait_for(f"the {label} push", done, timeout=60, interval=0.2)
            results[f"emit_{label}_ms"] = b["ms"]
            results[f"emit_{label}_rows"] = b["rows"]
        return results
    finally:
        p.send("Quit")
        p.wait(20)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--probe", required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--payload", type=int, default=5_000_000)
    a = ap.parse_args()
    rows = []
    with Desktop(tempfile.mkdtemp(prefix="kv-measure-"), "measure") as d:
        for i in range(a.runs):
            r = one_run(d, a.probe, a.payload)
            print(f"run {i + 1}: " + ", ".join(f"{k}={v:.0f}" if isinstance(v, float) else
                                               f"{k}={v}" for k, v in r.items()), flush=True)
            rows.append(r)
    print("median:")
    for key in rows[0]:
        print(f"  {key}: {statistics.median(r[key] for r in rows):.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
