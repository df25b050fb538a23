#!/usr/bin/env python3
"""Overlay figures of the real program on a private Xvfb with openbox: time from a hotkey press
(xdotool) to the overlay being the active window above a fullscreen fake game, and from the
second press to the game being active again. Median and spread (min–max) of the runs. Prints
figures only.

    overlay_hotkey.py --korvane PATH --sim PATH --game PATH [--runs 20]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import json

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "desktop"))
from kvdesktop import Desktop, wait_for  # noqa: E402
from test_hotkey import active_window, start_game  # noqa: E402
from test_program import Sim  # noqa: E402


def timed(d, keys, done):
    t0 = time.monotonic()
    subprocess.run(["xdotool", "key", keys], env=d.env(), check=True)
    wait_for("the change", done, timeout=10, interval=0.002)
    return (time.monotonic() - t0) * 1000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--korvane", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--game", required=True)
    ap.add_argument("--runs", type=int, default=20)
    args = ap.parse_args()
    sim = Sim(args.sim)
    try:
        with Desktop(tempfile.mkdtemp(prefix="kv-bench-"), "overlay-bench") as d:
            settings = os.path.join(d.env()["XDG_CONFIG_HOME"], "Korvane", "settings.json")
            os.makedirs(os.path.dirname(settings), exist_ok=True)
            with open(settings, "w") as f:
                json.dump({"overlay_hotkey": {"enabled": True, "ctrl": True, "alt": True,
                                              "key": "K"}}, f)
            env = {"KORVANE_API_BASE": sim.base, "KORVANE_HUB_URL": sim.base,
                   "KORVANE_GEO_ORIGIN": sim.base}
            korvane = d.start([args.korvane], env=env, name="korvane")
            main_wid = d.find_window("Korvane", korvane.pid)
            cs2 = os.path.join(d.root, "cs2")
            shutil.copy(args.game, cs2)
            _, gid = start_game(d, cs2)
            time.sleep(2)  # the page's start-up work settles
            show, hide = [], []
            for _ in range(args.runs):
                show.append(timed(d, "ctrl+alt+k", lambda: active_window(d) == main_wid))
                time.sleep(0.3)
                hide.append(timed(d, "ctrl+alt+k", lambda: active_window(d) == gid))
                time.sleep(0.3)
    finally:
        sim.close()
    for name, values in (("hotkey to overlay active", show), ("hotkey to game active again", hide)):
        print(f"{name}: median {statistics.median(values):.1f} ms, "
              f"spread {min(values):.1f}–{max(values):.1f} ms over {len(values)} runs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
