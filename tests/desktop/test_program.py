#!/usr/bin/env python3
"""End-to-end tests of the real program: korvane with its back end, talking to korvane-sim over
loopback, on a private Xvfb display with openbox and tint2, its page driven through
WebKitWebDriver.

    test_program.py --korvane PATH --sim PATH --artifacts DIR CASE

Exit code 0 on success, 1 on failure, 77 when the machine has no Xvfb.
"""

import argparse
import json
import os
import re
import stat
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvdesktop  # noqa: E402
from kvdesktop import Desktop, WebDriver, wait_for  # noqa: E402


def check(cond, message):
    if not cond:
        raise AssertionError(message)


class Sim:
    """korvane-sim on a free loopback port."""

    def __init__(self, binary, *args):
        self.proc = subprocess.Popen([binary, "--port", "0", *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        m = re.search(r"listening on (127\.0\.0\.1:\d+)", line)
        if not m:
            self.proc.kill()
            raise AssertionError(f"korvane-sim did not start: {line!r}")
        self.base = "http://" + m.group(1)

    def get(self, path):
        with urllib.request.urlopen(self.base + path, timeout=10) as r:
            return json.loads(r.read())

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


def wrapper(korvane, exit_file):
    """A launcher for WebKitWebDriver that runs korvane as its child and writes its exit code,
    which the driver would otherwise keep to itself."""
    fd, path = tempfile.mkstemp(prefix="kv-launch-", suffix=".sh")
    with os.fdopen(fd, "w") as f:
        f.write(f'#!/bin/sh\n"{korvane}" "$@"\necho $? > "{exit_file}"\n')
    os.chmod(path, stat.S_IRWXU)
    return path


def env_for(sim):
    # The simulator answers the location question too, on its own port.
    return {"KORVANE_API_BASE": sim.base, "KORVANE_HUB_URL": sim.base,
            "KORVANE_GEO_ORIGIN": sim.base}


def painted_screenshot(d, wd, name):
    """A screenshot once the page has drawn a couple of frames (software rendering on a busy
    machine can be seconds behind the document)."""
    wd.execute_async("const done = arguments[0];"
                     "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
    time.sleep(1.0)
    return d.screenshot(name)


def subscribe(wd):
    """Records every "servers-updated" in the page from now on."""
    wd.execute("window.__kvUpdates = [];"
               "window.korvane.on('servers-updated', s => window.__kvUpdates.push("
               "{count: s.count, status: s.status, ids: s.servers.map(r => r.id)}));")


def case_window(args, d):
    """The program starts, shows its window and the simulator's live list, hides on close,
    and ends with code 0 on Quit."""
    sim = Sim(args.sim, "--servers", "2000", "--delta-interval-ms", "0")
    exit_file = os.path.join(d.root, "exit-code")
    launcher = wrapper(args.korvane, exit_file)
    try:
        with WebDriver(d, launcher, env=env_for(sim)) as wd:
            wd.wait_page(timeout=60)
            wid = d.find_window("Korvane")
            x, y, w, h, state = d.geometry(wid)
            check((w, h) == (1100, 760), f"window is {w}x{h}")
            check(state == "IsViewable", state)
            # Motif hints: the decorations field (the third value) is set and empty.
            hints = [int(v, 16) for v in d.prop(wid, "_MOTIF_WM_HINTS").split("=")[1].split(",")]
            check(hints[0] & 2 and hints[2] == 0, f"decorated: {hints}")

            # The page came from the embedded assets, with its icon font.
            check(wd.url().startswith("korvane://app/"), wd.url())
            font_ok = wait_for("the icon font", lambda: wd.execute_async(
                "const done = arguments[0];"
                "document.fonts.load('900 16px \"Font Awesome 6 Free\"')"
                ".then(f => done(f.length > 0 && document.fonts.check("
                "'900 16px \"Font Awesome 6 Free\"')), () => done(false));"), timeout=30)
            check(font_ok, "Font Awesome did not load")

            # The bridge answers with the simulator's live list.
            # The page's refresh at start asks the hub for a second transfer: wait for the end
            # of whichever comes last.
            def settled():
                st = wd.call("GetInitialState")["ok"]
                done = st["count"] == 2000 and not st["hub_warming"] and st["hub_connected"]
                return st if done else None
            state = wait_for("the hub's list", settled, timeout=60)
            check(state["status"].startswith("Connected to hub \u00b7 "), state["status"])
            check(state["hub_loaded"] == state["hub_total"] == 2000, state)
            check(state["error"] == "", state["error"])

            # A live change reaches the page as "servers-updated".
            subscribe(wd)
            added = sim.get("/_sim/tick")["upserted"][-1]
            wait_for("the delta in the page", lambda: wd.execute(
                "return window.__kvUpdates.some(u => u.ids.includes(arguments[0]));", added),
                timeout=30)
            count_text = wd.execute("return document.getElementById('server-count').textContent;")
            check(re.match(r"^(\d+ / )?\d+ servers?$", count_text), count_text)
            painted_screenshot(d, wd, "program-window")

            # Closing the window hides it; the program keeps running.
            pid = int(d.x("xdotool", "getwindowpid", str(wid), check=True))
            d.close_window(wid)
            wait_for("the window to hide",
                     lambda: d.geometry(wid)[4] != "IsViewable", timeout=20)
            check(os.path.exists(f"/proc/{pid}"), "the program ended on close")
            check(wd.call("IsFullscreen") == {"ok": False}, "bridge still answers")

            # Quit ends it with code 0. Called after the script has returned, so the program
            # does not end while the driver still waits for the script's result.
            wd.execute("setTimeout(() => window.korvane.call('Quit'), 200);")
            wait_for("the program to end", lambda: not os.path.exists(f"/proc/{pid}"),
                     timeout=20)
            code = wait_for("the exit code", lambda: open(exit_file).read().strip()
                            if os.path.exists(exit_file) else None, timeout=10)
            check(code == "0", f"exit code {code}")
    finally:
        os.unlink(launcher)
        sim.close()


def case_list(args, d):
    """The live list in the page, a search applied, and a favourite kept across a restart."""
    sim = Sim(args.sim, "--servers", "400", "--delta-interval-ms", "0")
    try:
        with WebDriver(d, args.korvane, env=env_for(sim)) as wd:
            wd.wait_page(timeout=60)
            count_rows = "return document.querySelectorAll('#list-body .server-row').length;"
            wait_for("rows in the page", lambda: wd.execute(count_rows) > 0, timeout=60)
            state = wd.call("GetInitialState")["ok"]
            online = sum(1 for r in state["servers"] if r["online"])
            # Rows far from the view are made in the background, a few frames later.
            wait_for(f"a row for each of the {online} online servers (offline hidden)",
                     lambda: wd.execute(count_rows) == online, timeout=30)
            first = next(r for r in state["servers"] if r["online"])

            # "Hide empty" keeps the online servers with human players.
            wd.execute("document.getElementById('hide-empty').click();")
            with_humans = sum(1 for r in state["servers"]
                              if r["online"] and r["online_players"] - r["bots"] > 0)
            check(0 < with_humans < online, f"{with_humans} of {online}")
            wait_for("the filter", lambda: wd.execute(count_rows) == with_humans, timeout=10)
            wd.execute("document.getElementById('hide-empty').click();")

            # A search narrows the list to the matching rows.
            wd.execute("const s = document.getElementById('search');"
                       "s.value = arguments[0]; s.dispatchEvent(new Event('input'));",
                       first["address"])
            wait_for("the search", lambda: wd.execute(count_rows) == 1, timeout=10)

            # Select it and mark it as a favourite.
            wd.execute("document.querySelector('#list-body .server-row').click();")
            wd.execute("document.getElementById('favorite-btn').click();")
            stored = wd.execute("return localStorage.getItem('korvane:favorites');")
            check(first["address"] in (stored or ""), f"favourites: {stored}")
            painted_screenshot(d, wd, "program-list")

        # A new run of the program (same user) still has the favourite.
        with WebDriver(d, args.korvane, env=env_for(sim)) as wd:
            wd.wait_page(timeout=60)
            wd.execute("document.querySelector('[data-tab=\"favorites\"]').click();")
            rows = wait_for("the favourites tab", lambda: wd.execute(
                "const r = [...document.querySelectorAll('#list-body .server-row')];"
                "return r.length ? r.map(e => e.textContent) : null;"), timeout=30)
            check(len(rows) == 1, f"favourite rows: {rows}")
            wait_for("the favourite's live name", lambda: wd.execute(
                "const r = document.querySelector('#list-body .server-row');"
                "return r && r.textContent.includes(arguments[0]);", first["name"][:20]),
                timeout=30)
    finally:
        sim.close()


def case_page(args, d):
    """The page in the real web view: its modules load under the strict policy, a live tick
    keeps the rows of the servers it keeps and the selection on its server, the location
    arrives from the origin given at run time, and the styles this engine must honour hold."""
    sim = Sim(args.sim, "--servers", "300", "--delta-interval-ms", "0")
    try:
        with WebDriver(d, args.korvane, env=env_for(sim)) as wd:
            wd.wait_page(timeout=60)
            count_rows = "return document.querySelectorAll('#list-body .server-row').length;"
            wait_for("rows in the page", lambda: wd.execute(count_rows) > 0, timeout=60)

            # The script is a module graph from the app's own origin; inline script stays barred.
            modules = wd.execute("return [...document.scripts].filter(s => s.type === 'module')"
                                 ".map(s => s.src);")
            check(modules == ["korvane://app/js/init.js"], modules)
            wd.execute("window.__kvInline = 0; const s = document.createElement('script');"
                       "s.textContent = 'window.__kvInline = 1'; document.body.appendChild(s);")
            check(wd.execute("return window.__kvInline;") == 0, "an inline script ran")

            # The location comes from KORVANE_GEO_ORIGIN (the simulator), not the build setting.
            wait_for("the user's location", lambda: wd.call("GetInitialState")["ok"]
                     ["user_geo_ready"], timeout=60)

            # Select the third row, mark every row, then let the simulator change the world.
            wait_for("all rows made", lambda: not wd.execute(
                "return !!document.querySelector('#list-body .server-row:empty');"), timeout=60)
            wd.execute("document.querySelectorAll('#list-body .server-row')[2].click();"
                       "document.querySelectorAll('#list-body .server-row').forEach(r => "
                       "r.__kvMark = r.querySelector('.cell-server__ip').textContent);")
            chosen = wd.execute("return document.querySelector('#list-body .is-selected "
                                ".cell-server__ip').textContent;")
            subscribe(wd)
            changed = sim.get("/_sim/tick")
            wait_for("the tick in the page", lambda: wd.execute(
                "return window.__kvUpdates.length > 0;"), timeout=30)
            wd.execute_async("const done = arguments[0];"
                             "requestAnimationFrame(() => requestAnimationFrame(() => done(1)));")
            rows = wd.execute("return [...document.querySelectorAll('#list-body .server-row')]"
                              ".map(r => [r.__kvMark || null, r.querySelector('.cell-server__ip')"
                              "?.textContent || null, r.classList.contains('is-selected')]);")
            kept = [r for r in rows if r[0] is not None]
            check(len(kept) >= len(rows) - len(changed.get("upserted", [])) - 5,
                  f"only {len(kept)} of {len(rows)} rows kept their elements")
            check(all(mark == ip for mark, ip, _ in kept), "a kept row shows another server")
            selected = [ip for _, ip, sel in rows if sel]
            check(selected == [chosen], f"selected {selected}, chose {chosen}")

            # Styles this engine is known to drop or ignore when written the short way.
            looks = wd.execute("""
                const cell = document.createElement('div');
                cell.className = 'cell cell-latency is-unpingable';
                document.getElementById('list-body').appendChild(cell);
                const cs = getComputedStyle(cell);
                const box = getComputedStyle(document.getElementById('hide-empty'));
                const out = [cs.textDecorationLine, cs.textDecorationStyle, box.appearance ||
                             box.webkitAppearance, box.backgroundColor];
                cell.remove();
                return out;""")
            check(looks[0] == "underline" and looks[1] == "dotted", f"latency underline {looks}")
            check(looks[2] == "none" and looks[3] == "rgb(30, 32, 41)", f"check box {looks}")

            # The status line names the time of the last refresh once.
            status = wd.execute("return document.getElementById('status-text').textContent;")
            check(len(re.findall(r"\d\d:\d\d:\d\d", status)) == 1, f"status line: {status}")
            painted_screenshot(d, wd, "program-page")
    finally:
        sim.close()


def case_nodisplay(args):
    """Without a display the program says why it cannot start, logs it and exits with 1."""
    with tempfile.TemporaryDirectory(prefix="kv-nodisplay-") as home:
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY") and not k.startswith("XDG_")}
        env.update({"HOME": home, "XDG_STATE_HOME": os.path.join(home, "state"),
                    "KORVANE_API_BASE": "http://127.0.0.1:1"})
        r = subprocess.run([args.korvane], env=env, capture_output=True, text=True, timeout=60)
        check(r.returncode == 1, f"exit code {r.returncode}")
        check("Failed to start Korvane." in r.stderr, r.stderr)
        check("libwebkit2gtk-4.1-0" in r.stderr, r.stderr)
        with open(os.path.join(home, "state", "Korvane", "crash.log")) as f:
            check("Failed to start Korvane." in f.read(), "not in the crash log")


def case_package(args, d):
    """The executable extracted from the package, started as its desktop entry says, shows its
    window with the entry's window class, reaches the simulator's hub and paints its rows."""
    sim = Sim(args.sim, "--servers", "200", "--delta-interval-ms", "0")
    try:
        bindir = os.path.dirname(os.path.abspath(args.korvane))
        apps = os.path.join(os.path.dirname(bindir), "share", "applications")
        with open(os.path.join(apps, os.listdir(apps)[0]), encoding="utf-8") as f:
            entry = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        env = env_for(sim)
        env["PATH"] = bindir + os.pathsep + os.environ["PATH"]
        p = d.start(entry["Exec"].split(), env=env, name="korvane-package")
        wid = d.find_window("Korvane", pid=p.pid, timeout=60)
        check(d.geometry(wid)[4] == "IsViewable", "the window is not shown")
        wm_class = re.findall(r'"([^"]*)"', d.prop(wid, "WM_CLASS"))
        check(wm_class[-1:] == [entry["StartupWMClass"]], f"WM_CLASS {wm_class}")
        wait_for("the hub connection", lambda: sim.get("/_sim/stats")["hub_connects"] > 0,
                 timeout=60)
        # Rows drawn from the live list fetch their flags from the directory.
        wait_for("rows with flags", lambda: sim.get("/_sim/stats")["requests"].get(
            "/img/flags/*", 0) > 0, timeout=60)
        # Painted: the window is no longer its plain background colour.
        wait_for("the painted page", lambda: float(d.x(
            "import", "-window", str(wid), "-format", "%[fx:standard_deviation]", "info:")
            or 0) > 0.05, timeout=60)
        d.screenshot("program-package")
        check(p.running(), "the program ended")
    finally:
        sim.close()


CASES = {"window": case_window, "list": case_list, "page": case_page,
         "package": case_package}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--korvane", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--artifacts", required=True)
    ap.add_argument("case", choices=sorted(CASES) + ["nodisplay"])
    args = ap.parse_args()
    if args.case == "nodisplay":
        case_nodisplay(args)
        print("ok")
        return 0
    try:
        desktop = Desktop(args.artifacts, f"program-{args.case}")
    except kvdesktop.Unavailable as e:
        print(f"skipped: {e}")
        return kvdesktop.SKIP
    with desktop as d:
        try:
            CASES[args.case](args, d)
        except Exception:
            traceback.print_exc()
            print("logs kept in", d.keep_logs())
            with_shot = None
            try:
                with_shot = d.screenshot(f"program-{args.case}-failed")
            except Exception:
                pass
            if with_shot:
                print("screenshot:", with_shot)
            return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
