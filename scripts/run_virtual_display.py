#!/usr/bin/env python3
"""Runs Korvane on a virtual X display (Xvfb with a window manager and a tray) for machines
without a screen, and keeps a screenshot of it up to date until the program ends or Ctrl+C.

    run_virtual_display.py KORVANE SCREENSHOT.png
"""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "desktop"))
from kvdesktop import Desktop, Unavailable  # noqa: E402


def main():
    korvane, shot = sys.argv[1], os.path.abspath(sys.argv[2])
    folder, name = os.path.dirname(shot), os.path.splitext(os.path.basename(shot))[0]
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        desktop = Desktop(folder, name)
    except Unavailable as e:
        print(f"cannot start a virtual display: {e}")
        return 1
    with desktop as d:
        # Keep the user's environment overrides; the desktop brings its own HOME and XDG folders.
        env = {k: v for k, v in os.environ.items() if k.startswith("KORVANE_")}
        program = d.start([korvane], env=env)
        try:
            while program.running():
                time.sleep(10)
                if program.running():
                    d.screenshot(name)
                    print(f"screenshot: {shot}", flush=True)
        except KeyboardInterrupt:
            pass
        return 0


if __name__ == "__main__":
    sys.exit(main())
