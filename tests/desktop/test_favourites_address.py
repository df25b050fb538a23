#!/usr/bin/env python3
"""Favourites by address in the real program: korvane against korvane-sim over loopback, and a
game server the directory does not list — a second simulator with --a2s, whose one server sits
on an address of this test — added on the Favorites tab by typing its address.

    test_favourites_address.py --korvane PATH --sim PATH --artifacts DIR CASE

Exit code 0 on success, 1 on failure, 77 when the machine has no Xvfb.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvdesktop  # noqa: E402
from kvdesktop import WebDriver, check, wait_for  # noqa: E402
from test_program import Sim, env_for, painted_screenshot  # noqa: E402

# Outside the directory's world (127.20.0.0 upwards, ports 27015-27022) and apart from the
# other tests' game servers.
ADDRESS = "127.66.0.10:27099"

MESSAGE = ("const m = document.getElementById('status-message');"
           "return m.hidden ? null : {text: m.textContent, error: m.classList.contains('is-error')};")
# The Favorites tab's row of an address: name, meta line, players, latency, drawn offline.
ROW = ("const ip = [...document.querySelectorAll('#list-body .server-row .cell-server__ip')]"
       ".find(e => e.textContent === arguments[0]);"
       "const r = ip && ip.closest('.server-row');"
       "return r ? {name: r.querySelector('.cell-server__name-text').textContent,"
       " meta: r.querySelector('.cell-server__meta').textContent,"
       " players: r.querySelector('.cell-players').textContent,"
       " latency: r.querySelector('.cell-latency').textContent,"
       " offline: r.classList.contains('is-offline')} : null;")
STORED = "return JSON.parse(localStorage.getItem('korvane:favorites'));"


def submit(wd, text):
    wd.execute("const i = document.getElementById('fav-add-input'); i.value = arguments[0];"
               "document.getElementById('fav-add').requestSubmit();", text)


def message_is(wd, text, error):
    return lambda: wd.execute(MESSAGE) == {"text": text, "error": error}


def case_address(args, d):
    """A server the directory does not list, typed into "Add server" with real keys: added with
    its live name, map, players and the query's round trip as its latency, kept up to date while
    the tab is on screen, asked nothing while the window is hidden, shown offline when it stops
    answering; a bad address is refused with the back end's text and the typed text kept; the
    favourite is stored as its address text and removing it removes it."""
    directory = Sim(args.sim, "--servers", "30", "--delta-interval-ms", "0")
    listing = os.path.join(d.root, "game-server.txt")
    with open(listing, "w") as f:
        f.write(ADDRESS + "\n")
    game = Sim(args.sim, "--a2s", "--servers", "1", "--address-file", listing,
               "--delta-interval-ms", "0")
    try:
        listed = [s["public_address"] for s in directory.get("/api/servers")["servers"]]
        check(ADDRESS not in listed, "the directory lists the test's game server")
        name = game.get("/api/servers")["servers"][0]["name"]
        game.get("/_sim/set?id=1&map=de_favourite&online=6&bots=1&max=12")
        game.get("/_sim/a2s?delay_ms=25")

        with WebDriver(d, args.korvane, env=env_for(directory)) as wd:
            wd.wait_page(timeout=60)
            wait_for("the list", lambda: wd.execute(
                "return document.querySelectorAll('#list-body .server-row').length > 0;"),
                timeout=60)
            wd.execute("document.querySelector('.tab[data-tab=\"favorites\"]').click();")
            check(wd.execute("return !document.getElementById('fav-add').classList"
                             ".contains('hidden');"), "Add server is not on the Favorites tab")

            # Typed with the keyboard, as a player does.
            wd.execute("document.getElementById('fav-add-input').focus();")
            d.x("xdotool", "type", "--delay", "30", ADDRESS, check=True)
            d.x("xdotool", "key", "Return", check=True)
            wait_for("the added message", message_is(
                wd, f"Added {name} ({ADDRESS}) to favorites.", False), timeout=20)
            row = wd.execute(ROW, ADDRESS)
            check(row is not None and row["name"] == name, f"row {row}")
            check(row["meta"].startswith("de_favourite") and row["players"] == "5(1)/12",
                  f"row {row}")
            ms = int(row["latency"].split()[0]) if row["latency"].endswith(" ms") else -1
            check(25 <= ms < 500, f"latency {row['latency']!r}")
            check(wd.execute(STORED) == [ADDRESS], wd.execute(STORED))
            painted_screenshot(d, wd, "favourites-address")

            # Live while the tab is on screen.
            game.get("/_sim/set?id=1&map=de_changed&online=9&bots=0")
            wait_for("the server's new values", lambda: (wd.execute(ROW, ADDRESS) or {}).get(
                "players") == "9/12", timeout=20)
            check(wd.execute(ROW, ADDRESS)["meta"].startswith("de_changed"),
                  wd.execute(ROW, ADDRESS))

            # Bad input: the back end's text, the typed text kept, nothing stored.
            submit(wd, "not an address")
            wait_for("the refusal", message_is(
                wd, "Not a server address: use host:port, e.g. 203.0.113.7:27015.", True),
                timeout=10)
            check(wd.execute("return document.getElementById('fav-add-input').value;") ==
                  "not an address", "the typed text is gone")
            submit(wd, ADDRESS.replace("27099", "027099"))
            wait_for("the port refused", lambda: (wd.execute(MESSAGE) or {}).get("error"),
                     timeout=10)
            check(wd.execute(STORED) == [ADDRESS], wd.execute(STORED))

            # Hidden in the tray, nothing is asked; a second start shows the window again.
            wid = d.find_window("Korvane")
            wd.call("HideToTray")
            wait_for("the window hidden", lambda: d.geometry(wid)[4] != "IsViewable")
            time.sleep(2)
            before = game.get("/_sim/stats")["a2s_requests"]
            time.sleep(16)
            after = game.get("/_sim/stats")["a2s_requests"]
            check(after == before, f"{after - before} queries while hidden")
            second = d.start([args.korvane], env=env_for(directory), name="second")
            check(second.wait(15) == 0, f"the second start failed: {second.errors()}")
            d.find_window("Korvane", timeout=20)

            # The server goes down: shown offline, named as it last answered.
            game.get("/_sim/set?id=1&status=0")
            wait_for("the server offline", lambda: (wd.execute(ROW, ADDRESS) or {}).get(
                "offline"), timeout=30)
            check(wd.execute(ROW, ADDRESS)["name"] == name, wd.execute(ROW, ADDRESS))

            # Removing the favourite removes it.
            wd.execute("const ip = [...document.querySelectorAll('#list-body .cell-server__ip')]"
                       ".find(e => e.textContent === arguments[0]);"
                       "ip.closest('.server-row').querySelector('.row-remove').click();", ADDRESS)
            wait_for("the row gone", lambda: wd.execute(ROW, ADDRESS) is None, timeout=10)
            check(wd.execute(STORED) == [], wd.execute(STORED))
    finally:
        game.close()
        directory.close()


if __name__ == "__main__":
    sys.exit(kvdesktop.main_of(globals(), ("korvane", "sim"), prefix="favourites-"))
