#!/usr/bin/env python3
"""Runs Korvane on a virtual X display (Xvfb with a window manager and a tray) for machines
without a screen, and keeps a screenshot of it up to date until the program ends or Ctrl+C.

    run_virtual_display.py KORVANE SCREENSHOT.png

Needs Xvfb, openbox, tint2, xprop, xwininfo and ImageMagick's import (scripts/setup.sh installs
them). Standard library only.
"""

import contextlib
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time


def stop(proc, grace=3.0):
    """Ends a process group that this script started: TERM, then KILL."""
    if proc.poll() is not None:
        return
    with contextlib.suppress(ProcessLookupError):
        os.killpg(proc.pid, signal.SIGTERM)
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait(grace)


def wait_for(what, predicate, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise RuntimeError(f"timed out waiting for {what}")
        time.sleep(0.1)


def start_xvfb(logdir):
    """Xvfb on a free display number (it reports the number on a pipe); (process, ':N')."""
    r, w = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
         "-noreset"],
        pass_fds=(w,), stdout=subprocess.DEVNULL,
        stderr=open(os.path.join(logdir, "xvfb.err"), "wb"), start_new_session=True)
    os.close(w)
    number = b""
    deadline = time.monotonic() + 20
    with os.fdopen(r, "rb", buffering=0) as pipe:
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            if xvfb.poll() is not None:
                break
            if select.select([pipe], [], [], 0.2)[0]:
                chunk = pipe.read(16)
                if not chunk:
                    break
                number += chunk
    if not number.strip():
        stop(xvfb)
        raise RuntimeError("Xvfb did not start (see xvfb.err in " + logdir + ")")
    return xvfb, ":" + number.decode().strip()


def main():
    korvane, shot = sys.argv[1], os.path.abspath(sys.argv[2])
    os.makedirs(os.path.dirname(shot), exist_ok=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    for tool in ("Xvfb", "openbox", "tint2", "xprop", "xwininfo", "import"):
        if not shutil.which(tool):
            print(f"cannot start a virtual display: {tool} is not installed")
            return 1
    root = tempfile.mkdtemp(prefix="kv-display-")
    logdir = os.path.join(root, "logs")
    home = os.path.join(root, "home")
    runtime = os.path.join(root, "runtime")
    for d in (logdir, home, runtime):
        os.makedirs(d, mode=0o700)
    procs = []
    try:
        xvfb, display = start_xvfb(logdir)
        procs.append(xvfb)
        # A private HOME and XDG folders; the user's KORVANE_ overrides are kept.
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("XDG_", "WAYLAND_", "DBUS_SESSION"))}
        env.update({
            "DISPLAY": display, "HOME": home, "XDG_RUNTIME_DIR": runtime,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "NO_AT_BRIDGE": "1", "GTK_A11Y": "none",
        })

        def x(*argv):
            r = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=20)
            return r.stdout if r.returncode == 0 else ""

        for tool, argv in (("openbox", ["openbox", "--sm-disable"]), ("tint2", ["tint2"])):
            procs.append(subprocess.Popen(
                argv, env=env, stdout=subprocess.DEVNULL,
                stderr=open(os.path.join(logdir, f"{tool}.err"), "wb"), start_new_session=True))
        wait_for("the window manager",
                 lambda: "window id" in x("xprop", "-root", "_NET_SUPPORTING_WM_CHECK"))
        wait_for("the tray", lambda: '"tint2"' in x("xwininfo", "-root", "-tree"))

        program = subprocess.Popen([korvane], env=env, start_new_session=True)
        procs.append(program)
        try:
            while program.poll() is None:
                time.sleep(10)
                if program.poll() is None:
                    subprocess.run(["import", "-window", "root", shot], env=env,
                                   capture_output=True, timeout=30)
                    print(f"screenshot: {shot}", flush=True)
        except KeyboardInterrupt:
            pass
        return 0
    except RuntimeError as e:
        print(f"cannot start a virtual display: {e}")
        return 1
    finally:
        for p in reversed(procs):
            stop(p)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
