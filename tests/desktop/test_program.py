#!/usr/bin/env python3
"""End-to-end tests of the real program: korvane with its back end, talking to korvane-sim over
loopback, on a private Xvfb display with openbox and tint2, its page driven through
WebKitWebDriver.

    test_program.py --korvane PATH --sim PATH --artifacts DIR CASE

Exit code 0 on success, 1 on failure, 77 when the machine has no Xvfb.
"""

import json
import os
import re
import stat
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvdesktop  # noqa: E402
from kvdesktop import WebDriver, check, wait_for  # noqa: E402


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


# The list as drawn: the count it names, and the addresses of its rows (only the rows near the
# view exist as elements, so a long list draws a screenful or more of its head).
LISTED = ("return {shown: parseInt(document.getElementById('server-count').textContent, 10),"
          " ips: [...document.querySelectorAll('#list-body .cell-server__ip')]"
          ".map(e => e.textContent)};")


def lists(wd, want):
    """The list names len(want) servers and draws only those: all of them when they are few,
    else at least a screenful."""
    got = wd.execute(LISTED)
    want = set(want)
    drawn = set(got["ips"])
    return (got["shown"] == len(want) and drawn <= want and len(drawn) == len(got["ips"]) and
            (drawn == want or len(drawn) >= 20))


def subscribe(wd):
    """Records every "servers-updated" in the page from now on: the ids of a whole state's
    rows, or of a delta's added rows (a changed row comes as a patch of its fields, with an id
    only when the id changed)."""
    wd.execute("window.__kvUpdates = [];"
               "window.korvane.on('servers-updated', s => window.__kvUpdates.push("
               "{count: s.count, status: s.status, delta: s.delta === true,"
               " ids: (s.delta ? [...s.added, ...(s.changed || []), ...(s.patched || [])]"
               " : s.servers).map(r => r.id)}));")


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
            # The page asked for deltas, so once it holds a version the next tick comes as one,
            # and the page's list stays the back end's.
            added = sim.get("/_sim/tick")["upserted"][-1]
            wait_for("a delta push", lambda: wd.execute(
                "return window.__kvUpdates.some(u => u.delta && u.ids.includes(arguments[0]));",
                added), timeout=30)
            ids = wd.execute("return [...document.querySelectorAll('#list-body .server-row')]"
                             ".length;")
            check(ids > 0, "no rows after a delta")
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
            wait_for(f"the {online} online servers listed (offline hidden)", lambda: lists(
                wd, [r["address"] for r in state["servers"] if r["online"]]), timeout=30)
            first = next(r for r in state["servers"] if r["online"])

            # "Hide empty" keeps the online servers with human players.
            wd.execute("document.getElementById('hide-empty').click();")
            with_humans = [r["address"] for r in state["servers"]
                           if r["online"] and r["online_players"] - r["bots"] > 0]
            check(0 < len(with_humans) < online, f"{len(with_humans)} of {online}")
            wait_for("the filter", lambda: lists(wd, with_humans), timeout=10)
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


def install_link_recorder(d, record):
    """A handler for steam, http and https links in the program's private desktop folders: a
    script that writes its argument count and first argument, so no browser or game starts."""
    home = os.path.join(d.root, "home")
    apps = os.path.join(home, ".local", "share", "applications")
    config = os.path.join(home, ".config")
    os.makedirs(apps, exist_ok=True)
    os.makedirs(config, exist_ok=True)
    script = os.path.join(d.root, "record-link.sh")
    with open(script, "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '{record}'\n")
    os.chmod(script, stat.S_IRWXU)
    entry = os.path.join(apps, "kv-record-link.desktop")
    with open(entry, "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Link recorder\nNoDisplay=true\n"
                f"Exec={script} %u\nMimeType=x-scheme-handler/steam;x-scheme-handler/http;"
                "x-scheme-handler/https;\n")
    mimeapps = os.path.join(config, "mimeapps.list")
    with open(mimeapps, "w") as f:
        f.write("[Default Applications]\n" + "".join(
            f"x-scheme-handler/{s}=kv-record-link.desktop\n" for s in ("steam", "http", "https")))
    return [entry, mimeapps]


def recorded_links(record):
    if not os.path.exists(record):
        return []
    with open(record) as f:
        return [line.rstrip("\n") for line in f if line.strip()]


def open_detail_by_double_click(d, wd, address):
    """Narrows the list to one server and double-clicks its row with the real pointer."""
    wd.execute("const s = document.getElementById('search');"
               "s.value = arguments[0]; s.dispatchEvent(new Event('input'));", address)
    wait_for("the one row", lambda: wd.execute(
        "const r = document.querySelectorAll('#list-body .server-row');"
        "return r.length === 1 && r[0].textContent.includes(arguments[0]);", address), timeout=20)
    wid = d.find_window("Korvane")
    wx, wy = d.geometry(wid)[:2]
    rx, ry = wd.execute("const b = document.querySelector('#list-body .server-row')"
                        ".getBoundingClientRect(); return [b.x + 60, b.y + b.height / 2];")
    d.x("xdotool", "mousemove", str(int(wx + rx)), str(int(wy + ry)), check=True)
    d.x("xdotool", "click", "--repeat", "2", "--delay", "80", "1", check=True)
    wait_for("the detail dialog", lambda: wd.execute(
        "return !document.getElementById('server-modal').classList.contains('hidden');"),
        timeout=20)


ROW_META = ("const r = document.querySelector('#list-body .server-row .cell-server__meta');"
            "return r ? r.textContent : '';")
FOCUS_IN_DIALOG = ("return !!document.activeElement.closest('#server-modal .modal__panel');")


def case_detail(args, d):
    """The detail dialog in the real program: a double click opens it with the simulator's
    players; a change the hub has told (the list moved on) and then one it has not both show as
    badges against what the dialog showed, and the row behind takes the refreshed values at
    once; the keyboard opens the dialog (Space) and stays in it (Tab) until Escape gives the
    focus back; a join hands the connect link to the system's handler and records the server in
    the history, a hostile address is refused, and without a handler the join fails visibly
    and its message stays beside the updating list."""
    sim = Sim(args.sim, "--servers", "120", "--delta-interval-ms", "0")
    record = os.path.join(d.root, "links.txt")
    handler_files = install_link_recorder(d, record)
    players_rows = "return document.querySelectorAll('#server-modal-players-body tr').length;"
    try:
        with WebDriver(d, args.korvane, env=env_for(sim)) as wd:
            wd.wait_page(timeout=60)
            wait_for("rows in the page", lambda: wd.execute(
                "return document.querySelectorAll('#list-body .server-row').length;") > 0,
                timeout=60)
            state = wd.call("GetInitialState")["ok"]
            target = next(r for r in state["servers"] if r["online"]
                          and 2 <= r["online_players"] - r["bots"] and r["max_players"]
                          >= r["online_players"] + 3 and r["map"])
            humans = target["online_players"] - target["bots"]
            open_detail_by_double_click(d, wd, target["address"])
            players = sim.get(f"/api/server/{target['address']}/players")["players"]
            check(len(players) == humans, f"{len(players)} players, {humans} humans")
            wait_for("the simulator's players", lambda: wd.execute(players_rows) == humans
                     and wd.execute("return document.getElementById("
                                    "'server-modal-players-body').textContent;")
                     .find(players[0]["name"]) >= 0, timeout=30)

            # A change the hub tells at once: the list behind the dialog takes it, and the refresh
            # still shows what changed since the dialog opened.
            sim.get(f"/_sim/set?id={target['id']}&map=de_e2e_changed"
                    f"&online={target['online_players'] + 3}")
            wait_for("the list moved on", lambda: "de_e2e_changed" in wd.execute(ROW_META),
                     timeout=20)
            check(wd.execute("return document.getElementById('server-modal-map').textContent;")
                  == target["map"], "the dialog changed before its refresh")
            wd.execute("document.getElementById('server-modal-refresh').click();")
            badges = wait_for("the badges", lambda: wd.execute(
                "const b = id => { const e = document.getElementById(id);"
                "  return e.hidden ? null : [e.textContent, e.className]; };"
                "const r = [b('server-modal-players-delta'), b('server-modal-map-delta')];"
                "return r[0] && r[1] && !document.getElementById('server-modal-refresh')"
                "  .disabled ? r : null;"), timeout=60)
            check(badges[0] == ["+3", "server-modal__delta is-better"], badges)
            check(badges[1] == [f"was {target['map']}", "server-modal__delta is-changed"], badges)
            check(wd.execute("return document.getElementById('server-modal-map').textContent;")
                  == "de_e2e_changed", "new map")
            wait_for("the players after the change", lambda: wd.execute(players_rows)
                     == humans + 3, timeout=30)
            painted_screenshot(d, wd, "program-detail")

            # A change the hub has not told (the list still holds the old values): the refresh
            # shows it, and the row behind the dialog takes it with the refresh's own push.
            sim.get(f"/_sim/set?id={target['id']}&map=de_e2e_second&hub=0")
            wd.execute("document.getElementById('server-modal-refresh').click();")
            badge = wait_for("the second badge", lambda: wd.execute(
                "const e = document.getElementById('server-modal-map-delta');"
                "return !e.hidden && e.textContent === 'was de_e2e_changed' && !document"
                ".getElementById('server-modal-refresh').disabled ? e.textContent : null;"),
                timeout=60)
            check(badge == "was de_e2e_changed", badge)
            wait_for("the row behind the dialog", lambda: "de_e2e_second" in wd.execute(ROW_META),
                     timeout=5)

            # The keyboard: Escape closes and gives the focus back to the list; Space on the
            # selected row opens the dialog again; Tab stays inside it.
            d.x("xdotool", "key", "Escape", check=True)
            wait_for("the dialog closed", lambda: wd.execute(
                "return document.getElementById('server-modal').classList.contains('hidden')"
                " && document.activeElement.id === 'list-body';"), timeout=10)
            d.x("xdotool", "key", "Down", "space", check=True)
            wait_for("the dialog by Space", lambda: wd.execute(
                "return !document.getElementById('server-modal').classList.contains('hidden');"),
                timeout=10)
            check(wd.execute(FOCUS_IN_DIALOG), "the focus did not move into the dialog")
            for _ in range(12):
                d.x("xdotool", "key", "Tab", check=True)
                check(wd.execute(FOCUS_IN_DIALOG), "Tab left the dialog")
            d.x("xdotool", "key", "Escape", check=True)
            wait_for("the dialog closed by Escape", lambda: wd.execute(
                "return document.getElementById('server-modal').classList.contains('hidden');"),
                timeout=10)
            open_detail_by_double_click(d, wd, target["address"])

            # Join from the dialog: the handler gets the link as its one argument.
            wd.execute("document.getElementById('server-modal-connect').click();")
            link = f"1|steam://connect/{target['address']}"
            wait_for("the connect link at the handler", lambda: link in recorded_links(record),
                     timeout=30)
            wait_for("the join in the history", lambda: target["address"] in (wd.execute(
                "return localStorage.getItem('korvane:history');") or ""), timeout=10)
            status = wd.execute("return document.getElementById('status-message').textContent;")
            check(status.startswith(f"Launching CS2 to connect to {target['address']}"), status)

            # Hostile addresses and links are refused; nothing more reaches the handler.
            for name, arg_list, want in [
                    ("ConnectServer", [0, "203.0.113.4:27015 -novid"], "invalid server address"),
                    ("ConnectServer", [0, "127.0.0.1:27015/+exec x"], "invalid server address"),
                    ("Connect", ["steam://run/730"], "invalid server address"),
                    ("OpenURL", ["steam://run/730"], None)]:
                answer = wd.call(name, *arg_list)
                check("error" in answer, f"{name} {arg_list}: {answer}")
                check(want is None or answer["error"] == want, f"{name} {arg_list}: {answer}")
            time.sleep(1.0)
            check(recorded_links(record) == [link], recorded_links(record))
            history = wd.execute("return localStorage.getItem('korvane:history');")

        # A new run without any handler: the join fails where the user sees it.
        for f in handler_files:
            os.unlink(f)
        with WebDriver(d, args.korvane, env=env_for(sim)) as wd:
            wd.wait_page(timeout=60)
            wait_for("rows in the page", lambda: wd.execute(
                "return document.querySelectorAll('#list-body .server-row').length;") > 0,
                timeout=60)
            open_detail_by_double_click(d, wd, target["address"])
            wd.execute("document.getElementById('server-modal-connect').click();")
            status = wait_for("the failure on the status line", lambda: wd.execute(
                "const s = document.getElementById('status-message').textContent;"
                "return s.startsWith('Connect failed') ? s : null;"), timeout=30)
            check(status == "Connect failed: open connect link: no application handles "
                  "steam:// links (is Steam installed?)", status)
            check(wd.execute("return document.getElementById('status-message')"
                             ".classList.contains('is-error');"), "not shown as an error")
            # The hub ticks: the list's line beside the message changes, the message stays.
            subscribe(wd)
            for _ in range(4):
                sim.get("/_sim/tick")
                time.sleep(0.5)
            wait_for("list updates", lambda: wd.execute(
                "return window.__kvUpdates.length;") >= 2, timeout=10)
            time.sleep(1.5)
            check(wd.execute("return document.getElementById('status-message').textContent;")
                  == status, "a list update replaced the failure")
            check(wd.execute("return localStorage.getItem('korvane:history');") == history,
                  "a failed join was recorded")
            check(recorded_links(record) == [link], recorded_links(record))
    finally:
        sim.close()


@kvdesktop.needs("korvane", display=False)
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


# Its test is made in tests/package, with the program extracted from the package.
@kvdesktop.needs("korvane", "sim", listed=False)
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


def case_filters(args, d):
    """The filter panel in the real program: a country chosen in the picker and a distance
    limit keep exactly the servers the back end's rows say they should."""
    sim = Sim(args.sim, "--servers", "400", "--delta-interval-ms", "0")
    try:
        with WebDriver(d, args.korvane, env=env_for(sim)) as wd:
            wd.wait_page(timeout=60)
            count_rows = "return document.querySelectorAll('#list-body .server-row').length;"
            wait_for("rows in the page", lambda: wd.execute(count_rows) > 0, timeout=60)
            wait_for("the user's location and the countries", lambda: (
                wd.call("GetInitialState")["ok"]["user_geo_ready"] and wd.execute(
                    "return document.getElementById('game-modes')"
                    ".querySelectorAll('.gm-chip').length > 0;")), timeout=60)
            state = wd.call("GetInitialState")["ok"]
            online = [r for r in state["servers"] if r["online"]]

            # The country with the most online servers, picked in the picker.
            codes = {}
            for r in online:
                codes[r["location"].upper()] = codes.get(r["location"].upper(), 0) + 1
            code = max(codes, key=codes.get)
            want = sorted(r["address"] for r in online if r["location"].upper() == code)
            wd.execute("document.getElementById('country-trigger').click();")
            wait_for("the picker's countries", lambda: wd.execute(
                "return !!document.querySelector('.countries-row[data-code=\"' + arguments[0] +"
                "'\"]');", code), timeout=10)
            wd.execute("document.querySelector('.countries-row[data-code=\"' + arguments[0] +"
                       "'\"]').click();", code)
            wait_for(f"the {len(want)} servers of {code}", lambda: lists(wd, want), timeout=10)
            check(wd.execute("return document.getElementById('countries-modal-status')"
                             ".textContent;") != "", "the picker's status names the country")
            wait_for("the picker's flags", lambda: wd.execute(
                "const img = document.querySelector('.countries-row__flag');"
                "return img.complete && img.naturalWidth > 0;"), timeout=20)
            painted_screenshot(d, wd, "program-picker")
            wd.execute("document.getElementById('countries-modal-done').click();")

            # A distance limit on top, then alone: rows without a distance are left out.
            def within(r, limit):
                km = r.get("distance_km")
                return isinstance(km, (int, float)) and km <= limit
            wd.execute("const s = document.getElementById('distance-range');"
                       "s.value = '0-1000'; s.dispatchEvent(new Event('change'));")
            both = sorted(r["address"] for r in online
                          if r["location"].upper() == code and within(r, 1000))
            wait_for("country and distance", lambda: lists(wd, both), timeout=10)
            wd.execute("document.getElementById('country-trigger').click();"
                       "document.getElementById('countries-modal-clear').click();"
                       "document.getElementById('countries-modal-done').click();")
            near = sorted(r["address"] for r in online if within(r, 1000))
            check(0 < len(near) < len(online), f"{len(near)} of {len(online)} within 1000 km")
            wait_for("the distance alone", lambda: lists(wd, near), timeout=30)
            wd.execute("document.getElementById('filter-reset').click();")
            wait_for("reset", lambda: lists(wd, [r["address"] for r in online]), timeout=30)
    finally:
        sim.close()


if __name__ == "__main__":
    sys.exit(kvdesktop.main_of(globals(), ("korvane", "sim"), prefix="program-"))
