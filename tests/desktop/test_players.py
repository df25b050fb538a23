#!/usr/bin/env python3
"""What players ask their server browser for, through the real program on a private Xvfb display
with openbox and tint2, its page driven through WebKitWebDriver: the latency limit and the
latency history against hosts with chosen latencies (kv_latency_hosts, network namespaces),
quick join by key, and the wait for a seat with Debian's dunst on a private session bus.

    test_players.py --korvane PATH --sim PATH --hosts PATH --artifacts DIR CASE

The latency cases run the simulator, WebKitWebDriver and the program inside the hosts' client
network namespace (its own loopback); the X display stays outside, reached through its socket
file. Each case saves a screenshot of what it shows (players-*.png in the artefacts folder);
tests/desktop/players_screenshots.sh copies them to docs/screenshots/.

Exit code 0 on success, 1 on failure, 77 when the machine has no Xvfb.
"""

import contextlib
import ctypes
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvdesktop  # noqa: E402
from kvdesktop import WebDriver, check, wait_for  # noqa: E402
from test_program import (Sim, env_for, install_link_recorder,  # noqa: E402
                          open_detail_by_double_click, recorded_links)

CLONE_NEWNET = 0x40000000

# The hosts of the latency cases, host i being server id i + 1 in the simulator: a plan is the
# delays its packets take in turn (one echo per measurement round), or "dead".
PLANS = ["20", "60", "22,44", "dead", "100", "35"]
FAST, SLOW, JITTERY, DEAD, FAR, NEAR = range(len(PLANS))
LIMIT = 50  # ms: keeps FAST, JITTERY (22 or 44) and NEAR


def shot(d, wd, name, whole_screen=False):
    """players-<name>.png of the program's window (or the whole screen, for what is drawn
    outside it) once the page has drawn a couple of frames."""
    wd.execute_async("const done = arguments[0];"
                     "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
    time.sleep(1.0)
    if whole_screen:
        return d.screenshot(f"players-{name}")
    path = os.path.join(d.artifacts, f"players-{name}.png")
    wid = d.find_window("Korvane")
    d.x("import", "-window", str(wid), path, check=True)
    return path


@contextlib.contextmanager
def latency_world(args, d):
    """The hosts of PLANS up, this process (and so everything it starts from now on) in their
    client namespace, and the simulator there listing them as its servers, every one online
    with a few humans and room for more. Gives (sim, addresses)."""
    address_file = os.path.join(d.root, "hosts.txt")
    hosts = subprocess.Popen([args.hosts, "--address-file", address_file, *PLANS],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             start_new_session=True)
    sim = None
    try:
        line = hosts.stdout.readline()
        if not line.startswith("ready "):
            hosts.kill()
            raise AssertionError(f"kv_latency_hosts did not start: {line!r} "
                                 f"{hosts.stderr.read()}")
        namespace = line.split()[1]
        libc = ctypes.CDLL(None, use_errno=True)
        with open(f"/run/netns/{namespace}") as ns:
            if libc.setns(ns.fileno(), CLONE_NEWNET) != 0:
                raise AssertionError(f"setns: {os.strerror(ctypes.get_errno())}")
        with open(address_file) as f:
            addresses = [a.strip() for a in f if a.strip()]
        sim = Sim(args.sim, "--servers", str(len(addresses)), "--address-file", address_file,
                  "--delta-interval-ms", "0")
        for i in range(len(addresses)):
            set_players(sim, i + 1, humans=3, max_players=10)
        yield sim, addresses
    finally:
        if sim:
            sim.close()
        hosts.terminate()
        hosts.wait(15)


def set_players(sim, server_id, humans, max_players):
    sim.get(f"/_sim/set?id={server_id}&online={humans}&bots=0&max={max_players}")


def listed(wd):
    """The addresses the list draws, in order."""
    return wd.execute("return [...document.querySelectorAll('#list-body .cell-server__ip')]"
                      ".map(e => e.textContent);")


def history(wd, address):
    return wd.call("GetLatencyHistory", address)["ok"]


@contextlib.contextmanager
def program(d, args, sim, addresses):
    """The program against the simulator: its page with every server listed and every host
    that answers measured, in the back end and on screen."""
    with WebDriver(d, args.korvane, env=env_for(sim)) as wd:
        wd.wait_page(timeout=60)
        wait_for("every server listed", lambda: sorted(listed(wd)) == sorted(addresses),
                 timeout=60)
        answering = [a for i, a in enumerate(addresses) if PLANS[i] != "dead"]
        wait_for("the hosts that answer measured", lambda: all(
            history(wd, a)["values"] for a in answering), timeout=60)
        wait_for("their latencies on screen", lambda: wd.execute(
            "return [...document.querySelectorAll('#list-body .cell-latency')]"
            ".filter(c => /^\\d+ ms$/.test(c.textContent)).length;") == len(answering),
            timeout=20)
        yield wd


def choose_limit(wd, ms):
    wd.execute("const s = document.getElementById('latency-max');"
               "s.value = arguments[0]; s.dispatchEvent(new Event('change'));", str(ms))


def case_latency_limit(args, d):
    """A latency limit keeps the servers measured within it (a dead host's server, with no
    measurement, goes too); it belongs to the tab it was chosen on, survives a restart of the
    program, and Reset clears it."""
    with latency_world(args, d) as (sim, addresses):
        within = [addresses[i] for i in (FAST, JITTERY, NEAR)]
        with program(d, args, sim, addresses) as wd:
            choose_limit(wd, LIMIT)
            wait_for(f"the servers within {LIMIT} ms",
                     lambda: sorted(listed(wd)) == sorted(within), timeout=10)
            shot(d, wd, "latency-limit")
            # At the smallest window the limit still sits in the one filter row, in view.
            wid = d.find_window("Korvane")
            d.x("xdotool", "windowsize", "--sync", str(wid), "900", "620", check=True)
            wait_for("the smallest window", lambda: wd.execute(
                "return window.innerWidth;") == 900, timeout=10)
            row = wd.execute(
                "const box = id => document.getElementById(id).getBoundingClientRect();"
                "const [l, r, c] = [box('latency-max'), box('filter-reset'),"
                " box('country-trigger')];"
                "return {top: [l.top, r.top, c.top].map(Math.round), right: Math.round(r.right),"
                " width: window.innerWidth};")
            check(max(row["top"]) - min(row["top"]) <= 4 and row["right"] <= row["width"], row)
            shot(d, wd, "latency-filter-900")
            # Another tab has its own filters: no limit there.
            wd.execute("document.querySelector('[data-tab=\"favorites\"]').click();")
            wait_for("the favourites tab without a limit", lambda: wd.execute(
                "return document.getElementById('latency-max').value;") == "0", timeout=10)
            wd.execute("document.querySelector('[data-tab=\"internet\"]').click();")

        with WebDriver(d, args.korvane, env=env_for(sim)) as wd:
            wd.wait_page(timeout=60)
            check(wd.execute("return document.getElementById('latency-max').value;")
                  == str(LIMIT), "the limit was not kept across the restart")
            wait_for("the limit applied after the restart",
                     lambda: sorted(listed(wd)) == sorted(within), timeout=60)
            wd.execute("document.getElementById('filter-reset').click();")
            wait_for("every server back after Reset",
                     lambda: sorted(listed(wd)) == sorted(addresses), timeout=10)
            check(wd.execute("return document.getElementById('latency-max').value;") == "0",
                  "Reset left the limit")


def case_latency_history(args, d):
    """After a few measurement rounds (one per list refresh) the detail dialog draws the
    server's latencies with min, median, max and jitter, and a row's latency tooltip says
    whether the server holds steady."""
    with latency_world(args, d) as (sim, addresses):
        with program(d, args, sim, addresses) as wd:
            steady, jumpy = addresses[FAST], addresses[JITTERY]
            # A refresh reloads the list from the hub, whose end starts a full measurement
            # round. The hub takes no reload in the first seconds after its first transfer, so
            # a refresh that changed nothing is made again.
            while len(history(wd, jumpy)["values"]) < 6:
                before = len(history(wd, jumpy)["values"])
                deadline = time.monotonic() + 60
                while len(history(wd, jumpy)["values"]) == before:
                    check(time.monotonic() < deadline, "no measurement round after a refresh")
                    wd.execute("document.getElementById('refresh-btn').click();")
                    with contextlib.suppress(AssertionError):
                        wait_for("another measurement round", lambda: len(
                            history(wd, jumpy)["values"]) > before, timeout=7)
            summary = history(wd, jumpy)
            check(len(summary["values"]) >= 5, summary)
            # Rounds alternate 22 and 44 ms; an echo of the rows' own refresh in between can
            # put two alike values side by side, so the jitter is held to less than 22.
            check(summary["steadiness"] == "jittery" and summary["min"] >= 22
                  and summary["max"] >= 44 and summary["jitter"] > 8, summary)
            calm = history(wd, steady)
            check(calm["steadiness"] == "stable" and abs(calm["median"] - 20) <= 4, calm)

            # The detail dialog's sparkline: one point per measurement, the figures beside it.
            open_detail_by_double_click(d, wd, jumpy)
            drawn = wait_for("the sparkline", lambda: wd.execute(
                "const b = document.getElementById('server-modal-latency');"
                "const l = b.querySelector('polyline');"
                "return !b.hidden && l ? {points: l.getAttribute('points').split(' ').length,"
                " stats: b.querySelector('.latency-spark__stats').textContent,"
                " steady: b.querySelector('.latency-spark__steady').textContent} : null;"),
                timeout=20)
            summary = history(wd, jumpy)
            check(drawn["points"] >= 5, drawn)
            check(drawn["stats"].startswith(
                f"min {summary['min']} · median {summary['median']} · max {summary['max']} ms"
                f" · jitter "), drawn)
            check(drawn["steady"] == "jittery", drawn)
            shot(d, wd, "latency-sparkline")
            d.x("xdotool", "key", "Escape", check=True)
            wait_for("the dialog closed", lambda: wd.execute(
                "return document.getElementById('server-modal').classList.contains('hidden');"),
                timeout=10)

            # The tooltip of a row's latency, asked by the real pointer over the cell.
            wd.execute("const s = document.getElementById('search');"
                       "s.value = ''; s.dispatchEvent(new Event('input'));")
            wait_for("every server listed", lambda: len(listed(wd)) == len(addresses), timeout=10)
            wid = d.find_window("Korvane")
            wx, wy = d.geometry(wid)[:2]
            for address, word in ((steady, "stable"), (jumpy, "jittery")):
                rx, ry = wd.execute(
                    "const row = [...document.querySelectorAll('#list-body .server-row')]"
                    ".find(r => r.querySelector('.cell-server__ip').textContent === arguments[0]);"
                    "const b = row.querySelector('.cell-latency').getBoundingClientRect();"
                    "return [b.x + b.width / 2, b.y + b.height / 2];", address)
                d.x("xdotool", "mousemove", str(int(wx + rx)), str(int(wy + ry)), check=True)
                title = wait_for(f"the {word} tooltip", lambda: wd.execute(
                    "const t = document.getElementById('latency-tooltip');"
                    "return t.classList.contains('is-visible') ? document.getElementById("
                    "'latency-tooltip-title').textContent : null;") == f"Latency {word}",
                    timeout=10)
                check(title, word)
                if word == "jittery":
                    shot(d, wd, "latency-tooltip")
                d.x("xdotool", "mousemove", str(wx + 5), str(wy + 5), check=True)
                wait_for("the tooltip gone", lambda: not wd.execute(
                    "return document.getElementById('latency-tooltip')"
                    ".classList.contains('is-visible');"), timeout=10)


def case_quickjoin_key(args, d):
    """Ctrl+J in the window joins the best server of the list: the nearest full one and the
    empty one are passed over, and lower latency beats more players. The status line names the
    choice before the join, and the join reaches the system's link handler."""
    record = os.path.join(d.root, "links.txt")
    install_link_recorder(d, record)
    with latency_world(args, d) as (sim, addresses):
        set_players(sim, FAST + 1, humans=10, max_players=10)  # 20 ms, full
        set_players(sim, JITTERY + 1, humans=0, max_players=10)  # 22/44 ms, empty
        set_players(sim, NEAR + 1, humans=3, max_players=10)  # 35 ms: the choice
        set_players(sim, SLOW + 1, humans=9, max_players=10)  # 60 ms, more players
        with program(d, args, sim, addresses) as wd:
            state = wd.call("GetInitialState")["ok"]
            chosen = next(r for r in state["servers"] if r["address"] == addresses[NEAR])
            d.x("xdotool", "windowactivate", "--sync", str(d.find_window("Korvane")), check=True)
            d.x("xdotool", "key", "ctrl+j", check=True)
            link = f"1|steam://connect/{addresses[NEAR]}"
            wait_for("the join at the link handler", lambda: link in recorded_links(record),
                     timeout=30)
            status = wd.execute("return document.getElementById('status-message').textContent;")
            check(status.startswith(f"Quick join chose {chosen['name']} (")
                  and f"3/10 players) · Launching CS2 to connect to {addresses[NEAR]}" in status,
                  status)
            check(recorded_links(record) == [link], recorded_links(record))
            shot(d, wd, "quick-join")


def start_session_bus(d):
    """A private session bus with dunst on this display as its notification service; the
    bus's address."""
    address = f"unix:path={os.path.join(d.root, 'bus')}"
    d.start(["dbus-daemon", "--session", "--nofork", f"--address={address}"], name="bus")
    env = {"DBUS_SESSION_BUS_ADDRESS": address}
    wait_for("the bus", lambda: subprocess.run(
        ["dbus-send", "--session", "--dest=org.freedesktop.DBus", "--print-reply",
         "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames"],
        env=d.env(env), capture_output=True).returncode == 0, timeout=10)
    d.start(["dunst"], env=env, name="dunst")
    wait_for("dunst on the bus", lambda: "boolean true" in subprocess.run(
        ["dbus-send", "--session", "--dest=org.freedesktop.DBus", "--print-reply",
         "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
         "string:org.freedesktop.Notifications"], env=d.env(env), capture_output=True,
        text=True).stdout, timeout=10)
    return env


def dunst(d, env, *argv):
    return subprocess.run(["dunstctl", *argv], env=d.env(env), capture_output=True, text=True,
                          timeout=10).stdout


def notifications(d, env):
    """(summary, body) of every notification dunst has had, once all are closed."""
    dunst(d, env, "close-all")
    entries = json.loads(dunst(d, env, "history") or '{"data": [[]]}')["data"][0]
    return [(e["summary"]["data"], e["body"]["data"]) for e in entries]


def wait_for_seat(d, wd, name, question_shot=None):
    """Join from the open detail dialog of a full server and answer yes: the wait shows in the
    status line and in the dialog."""
    wd.execute("document.getElementById('server-modal-connect').click();")
    wait_for("the question", lambda: wd.execute(
        "return !document.getElementById('seat-modal').classList.contains('hidden') && "
        "document.getElementById('seat-modal-text').textContent;")
        == "This server is full. Join as soon as a slot frees?", timeout=10)
    if question_shot:
        shot(d, wd, question_shot)
    wd.execute("document.getElementById('seat-modal-wait').click();")
    waiting = f"Waiting for a free slot on {name} · Cancel"
    wait_for("the wait in the status line and the dialog", lambda: wd.execute(
        "return ['seat-wait', 'server-modal-seat'].map(id => {"
        "  const b = document.getElementById(id);"
        "  return b.hidden ? null : b.textContent; });") == [waiting] * 2, timeout=10)


@kvdesktop.needs("korvane", "sim")
def case_seat_wait(args, d):
    """Joining a full server offers to wait for a slot; with yes the status line and the
    detail dialog say "Waiting for a free slot on NAME · Cancel", and Cancel ends it quietly.
    Waiting again with the window hidden in the tray, a slot frees in the simulator: the
    program joins it (the link reaches the system's handler) and dunst, on the program's
    session bus, shows the notification."""
    sim = Sim(args.sim, "--servers", "60", "--delta-interval-ms", "0")
    record = os.path.join(d.root, "links.txt")
    install_link_recorder(d, record)
    bus = start_session_bus(d)
    try:
        with WebDriver(d, args.korvane, env={**env_for(sim), **bus}) as wd:
            wd.wait_page(timeout=60)
            wait_for("rows in the page", lambda: listed(wd), timeout=60)
            state = wd.call("GetInitialState")["ok"]
            # A plain name: the notification's escaping of markup is the platform test's.
            target = next(r for r in state["servers"] if r["online"] and r["max_players"] >= 4
                          and not set("&<>\"'") & set(r["name"]) and 0 < len(r["name"]) < 60)
            full = target["max_players"]
            sim.get(f"/_sim/set?id={target['id']}&online={full}&bots=0")
            wd.execute("const s = document.getElementById('search');"
                       "s.value = arguments[0]; s.dispatchEvent(new Event('input'));",
                       target["address"])
            wait_for("the full server in the page", lambda: wd.execute(
                "return [...document.querySelectorAll('#list-body .server-row')].some(r =>"
                " r.querySelector('.cell-server__ip').textContent === arguments[0] &&"
                " r.querySelector('.cell-players').textContent === arguments[1]);",
                target["address"], f"{full}/{full}"), timeout=20)
            open_detail_by_double_click(d, wd, target["address"])
            wait_for_seat(d, wd, target["name"], question_shot="seat-question")
            check(recorded_links(record) == [], "joined a full server")
            shot(d, wd, "seat-waiting")

            # Cancel in the status line ends the wait, as the player chose: no notification.
            wd.execute("document.querySelector('#seat-wait .seat-wait__cancel').click();")
            wait_for("the wait cancelled", lambda: wd.execute(
                "return document.getElementById('seat-wait').hidden &&"
                " document.getElementById('server-modal-seat').hidden &&"
                " document.getElementById('status-message').textContent;")
                == f"Stopped waiting for a free slot on {target['name']}.", timeout=10)
            wait_for_seat(d, wd, target["name"])

            # Hidden in the tray, the slot frees.
            wid = d.find_window("Korvane")
            d.close_window(wid)
            wait_for("the window hidden", lambda: d.geometry(wid)[4] != "IsViewable")
            sim.get(f"/_sim/set?id={target['id']}&online={full - 1}&bots=0")
            link = f"1|steam://connect/{target['address']}"
            wait_for("the join at the link handler", lambda: link in recorded_links(record),
                     timeout=30)
            wait_for("the bubble on screen", lambda: int(
                dunst(d, bus, "count", "displayed").strip() or 0) > 0, timeout=10)
            # The screen's top right corner, where dunst draws.
            width = d.size[0]
            d.x("import", "-window", "root", "-crop", f"700x200+{width - 700}+0",
                os.path.join(d.artifacts, "players-seat-notification.png"), check=True)
            text = f"A slot freed on {target['name']}: joining it now."
            wait_for("the notification in dunst", lambda: notifications(d, bus), timeout=10)
            check(notifications(d, bus) == [("A slot freed", text)], notifications(d, bus))

            # Back in the window: the status line says how the wait ended, the wait is gone.
            d.x("xdotool", "windowmap", str(wid))
            wait_for("the ending on the status line", lambda: wd.execute(
                "return document.getElementById('status-message').textContent;") == text,
                timeout=10)
            check(wd.execute("return document.getElementById('seat-wait').hidden;"),
                  "the wait is still shown")
            check(recorded_links(record) == [link], recorded_links(record))
    finally:
        sim.close()


if __name__ == "__main__":
    sys.exit(kvdesktop.main_of(globals(), ("korvane", "sim", "hosts"), prefix="players-"))
