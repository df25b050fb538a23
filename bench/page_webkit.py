#!/usr/bin/env python3
"""The page's list figures in the real web engine (WebKitGTK), inside the real program on a
private Xvfb: time of taking a UI state of 2,000 and 10,000 rows ("servers-updated" through the
host's runtime) for a first drawing and for a patch (numbers changed, same order), the web
process's memory with 10,000 rows, the time of an arrow-key step, the frame gaps while the
list scrolls 120 px a frame, and live ticks of 10,000 rows (bench/support/page_ticks.js: 20
added, 20 removed, 500 changed) one by one and then one a second for --tick-seconds, with the
longest gap between frames, and the countries picker over 10,000 rows of 62 countries (a click
on one country until the frame showing the list, and Clear). Prints figures only.

    page_webkit.py --korvane PATH --sim PATH [--runs 5] [--tick-seconds 60] [--picker-only]
                   [--ticks-only [--tick-rows N] [--delta]] [--picker-runs 15]

The program runs against a simulator with no servers and no live changes, so only the pushed
states are drawn. The states are built inside the page first, so moving them into it is not
timed.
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
from kvdesktop import Desktop, WebDriver, status_kib, wait_for, web_processes  # noqa: E402

# Builds states in the page (window.__bench[key]) shaped as the back end sends them.
MAKE_STATES = """
const [n, tick, key] = arguments;
const countries = ['DE', 'FR', 'US', 'SE', 'PL', 'BR', 'NL', 'FI', 'GB', 'RU'];
const modes = ['Competitive', 'Retake', 'Surf', 'Deathmatch', 'Arena'];
const rows = [];
for (let i = 0; i < n; i++) {
  const players = (i * 7 + tick) % 21, bots = i % 4 === 0 ? 2 : 0, ping = 10 + ((i + tick * 3) % 180);
  rows.push({id: i, name: `Community server ${i} | ${modes[i % 5]} | 128 tick`, map: 'de_dust2',
    address: `127.0.${(i >> 8) & 255}.${i & 255}:27015`, mod: modes[i % 5],
    online_players: players, max_players: 20, bots, ping, location: countries[i % 10],
    region_name: 'Europe', continent: 'Europe', country_label: 'Europe', distance_km: 100 + i,
    status: 1, rank: i + 1, players_label: `${Math.max(0, players - bots)}${bots ? `(${bots})` : ''}/20`,
    ping_label: `${ping} ms`, online: true, ping_probe_done: true, ping_ok: true});
}
window.__bench = window.__bench || {};
window.__bench[key] = {servers: rows, status: 'Connected to hub', last_refresh: '', error: '',
  count: n, hub_warming: false, hub_loaded: n, hub_total: n, hub_connected: true,
  user_geo_ready: true};
return true;
"""

# Pushes a stored state and times the synchronous handling and the frame that shows it.
PUSH = """
const [key, done] = [arguments[0], arguments[arguments.length - 1]];
const state = window.__bench[key];
const t0 = performance.now();
window.korvane.__push({event: 'servers-updated', payload: state});
const handled = performance.now() - t0;
requestAnimationFrame(() => {
  const ch = new MessageChannel();
  const body = document.getElementById('list-body');
  const rowHeight = parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--row-height'));
  ch.port1.onmessage = () => done({handled, framed: performance.now() - t0,
    rows: Math.round(body.scrollHeight / rowHeight)});
  ch.port2.postMessage(null);
});
"""

ARROW = """
const done = arguments[arguments.length - 1];
document.getElementById('list-body').focus();
const t0 = performance.now();
document.dispatchEvent(new KeyboardEvent('keydown', {key: 'ArrowDown', bubbles: true}));
document.dispatchEvent(new KeyboardEvent('keyup', {key: 'ArrowDown', bubbles: true}));
const handled = performance.now() - t0;
requestAnimationFrame(() => {
  const ch = new MessageChannel();
  ch.port1.onmessage = () => done({handled, framed: performance.now() - t0});
  ch.port2.postMessage(null);
});
"""


# The rows near the view exist and show their cells (only those rows are ever made).
ROWS_MADE = ("return !!document.querySelector('#list-body .server-row') &&"
             " !document.querySelector('#list-body .server-row:empty');")
# Scrolls the list 120 px a frame for 120 frames (rows are made and dropped as chunks come near
# and go far): the frame gaps meanwhile.
SCROLL = """
const done = arguments[arguments.length - 1];
const body = document.getElementById('list-body');
const gaps = [];
let last = 0;
let n = 0;
const step = (now) => {
  if (last) gaps.push(now - last);
  last = now;
  if (n++ < 120) {
    body.scrollTop += 120;
    requestAnimationFrame(step);
  } else {
    body.scrollTop = 0;
    done(gaps);
  }
};
requestAnimationFrame(step);
"""

TICKS_SCRIPT = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "support",
                                  "page_ticks.js")).read()

DELIVER = "const deliver = (state) => window.korvane.__push({event: 'servers-updated', payload: state});"

TICK_ONE = DELIVER + """
const done = arguments[arguments.length - 1];
window.__kvBenchTicks.one(deliver).then(done);
"""

TICK_RUN = DELIVER + """
const [seconds, done] = [arguments[0], arguments[arguments.length - 1]];
window.__kvBenchTicks.run(deliver, seconds * 1000, 1000).then((r) => {
  const gaps = r.frames.slice(1);
  done({ticks: r.ticks, handled: r.handled, frames: gaps.length,
        maxGap: Math.max(0, ...gaps), over50: gaps.filter((g) => g > 50).length});
});
"""


def measure_ticks(wd, figures, seconds, n=10000, delta=False):
    # The run of ticks is one script that outlasts WebDriver's default 30 s.
    wd.cmd("POST", "/timeouts", {"script": (seconds + 120) * 1000})
    wd.execute(TICKS_SCRIPT)
    wd.execute(MAKE_STATES, n, 2, "ticks")
    if delta:
        wd.execute("window.__bench.ticks.version = 1; return true;")
    wd.execute("window.__kvBenchTicks.prepare(window.__bench.ticks, arguments[0], arguments[1]);",
               20 + seconds + 5, delta)
    wd.execute_async(PUSH, "ticks", timeout=120)
    # Ticks start once the rows near the view are made and the page has settled.
    wait_for("the rows near the view", lambda: wd.execute(ROWS_MADE), timeout=120, interval=0.5)
    time.sleep(1)
    for _ in range(20):
        t = wd.execute_async(TICK_ONE, timeout=60)
        figures.setdefault((n, "live tick, handled"), []).append(t["handled"])
        figures.setdefault((n, "live tick, framed"), []).append(t["framed"])
    r = wd.execute_async(TICK_RUN, seconds, timeout=seconds + 60)
    figures.setdefault((n, f"tick/s for {seconds}s, handled"), []).extend(r["handled"])
    figures.setdefault((n, f"tick/s for {seconds}s, max gap"), []).append(r["maxGap"])
    figures.setdefault((n, f"tick/s for {seconds}s, gaps>50ms"), []).append(r["over50"])


# The picker's world: 10,000 rows over the simulator's 62 countries, and filter options that
# list them by region; the options are taken as the back end hands them on.
PICKER_WORLD = """
const regions = {
  Europe: 'de ru fr pl ua gb nl se fi cz es tr dk it ro bg no at ch be pt hu lt by rs lv ee gr',
  'North America': 'us ca mx', 'South America': 'br ar cl pe co',
  Asia: 'cn sg jp kr hk in kz th vn ph id mn', 'Middle East': 'ae il sa qa bh jo',
  Oceania: 'au nz', Africa: 'za eg ng ma ke ci'};
const codes = Object.values(regions).flatMap((l) => l.split(' '));
const rows = window.__bench.picker.servers;
rows.forEach((r, i) => { r.location = codes[i % codes.length]; });
const country = (code) => ({code, name: `Country ${code.toUpperCase()}`, count: Math.ceil(rows.length / codes.length)});
const byRegion = Object.fromEntries(Object.entries(regions).map(([k, l]) => [k, l.split(' ').map(country)]));
window.korvane.__push({event: 'filters-updated', payload: {game_modes: [{id: 'Competitive', name: 'Competitive'}],
  locations: {countries: codes.map(country), countriesByRegion: byRegion}, loaded: true, error: ''}});
window.__benchCodes = codes;
return codes.length;
"""

PICKER_CLICK = """
const [selector, done] = [arguments[0], arguments[arguments.length - 1]];
const t0 = performance.now();
document.querySelector(selector).click();
const handled = performance.now() - t0;
requestAnimationFrame(() => {
  const ch = new MessageChannel();
  ch.port1.onmessage = () => done({handled, framed: performance.now() - t0,
    rows: parseInt(document.getElementById('server-count').textContent, 10)});
  ch.port2.postMessage(null);
});
"""


def measure_picker(wd, figures, runs):
    n = 10000
    wd.execute(MAKE_STATES, n, 0, "picker")
    count = wd.execute(PICKER_WORLD)
    wd.execute_async(PUSH, "picker", timeout=120)
    time.sleep(2)
    wd.execute("document.getElementById('country-trigger').click();")
    codes = wd.execute("return window.__benchCodes;")
    for i in range(runs):
        code = codes[(i * 7) % count].upper()
        c = wd.execute_async(PICKER_CLICK, f'.countries-row[data-code="{code}"]', timeout=60)
        assert n // count <= c["rows"] <= -(-n // count), c
        figures.setdefault((n, "picker: click a country"), []).append(c["framed"])
        figures.setdefault((n, "picker: click, handled"), []).append(c["handled"])
        c = wd.execute_async(PICKER_CLICK, "#countries-modal-clear", timeout=60)
        assert c["rows"] == n, c
        figures.setdefault((n, "picker: Clear"), []).append(c["framed"])
        figures.setdefault((n, "picker: Clear, handled"), []).append(c["handled"])


def web_process_rss_mib(pid):
    return max((status_kib(k, missing=0) for k in web_processes(pid)), default=0) / 1024


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--korvane", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--tick-seconds", type=int, default=60)
    ap.add_argument("--picker-only", action="store_true")
    ap.add_argument("--picker-runs", type=int, default=15)
    ap.add_argument("--ticks-only", action="store_true")
    ap.add_argument("--tick-rows", type=int, default=10000,
                    help="the ticks' list size (with --ticks-only)")
    ap.add_argument("--delta", action="store_true",
                    help="ticks as deltas of the version before, as the back end sends them "
                         "(with --ticks-only)")
    a = ap.parse_args()
    sim = subprocess.Popen([a.sim, "--port", "0", "--servers", "0", "--delta-interval-ms", "0"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    base = "http://" + re.search(r"127\.0\.0\.1:\d+", sim.stdout.readline()).group(0)
    env = {"KORVANE_API_BASE": base, "KORVANE_HUB_URL": base}
    figures = {}
    try:
        measure(a, env, figures)
    finally:
        sim.terminate()
    for (n, what), vals in sorted(figures.items()):
        print(f"{n:6d} rows  {what:28s} median {statistics.median(vals):8.1f}"
              f"   (min {min(vals):.1f}, max {max(vals):.1f}, {len(vals)} samples)")


def settled(wd):
    """Lets the page's own start (initial state, refresh, the hub's empty transfer) finish, so
    nothing else draws while we measure."""
    wd.wait_page(timeout=60)
    wait_for("the start", lambda: wd.call("GetInitialState")["ok"]
             ["status"].startswith("Connected to hub"), timeout=60)
    time.sleep(2)


def measure(a, env, figures):
    with Desktop("/tmp/kv-bench", "page-webkit") as d:
        if a.ticks_only:
            with WebDriver(d, a.korvane, env=env) as wd:
                settled(wd)
                measure_ticks(wd, figures, a.tick_seconds, a.tick_rows, a.delta)
            return
        with WebDriver(d, a.korvane, env=env) as wd:
            settled(wd)
            measure_picker(wd, figures, a.picker_runs)
        if a.picker_only:
            return
        for n in (2000, 10000):
            for _ in range(a.runs):
                with WebDriver(d, a.korvane, env=env) as wd:
                    settled(wd)
                    # The picker's session may have stored a country filter before it ended
                    # (its last Clear can be lost when the program is stopped): drop it.
                    wd.execute("document.getElementById('filter-reset').click();")
                    wd.execute(MAKE_STATES, n, 0, "first")
                    wd.execute(MAKE_STATES, n, 1, "patch")
                    first = wd.execute_async(PUSH, "first", timeout=120)
                    patch = wd.execute_async(PUSH, "patch", timeout=120)
                    # The list stands for every row at once (its height).
                    assert first["rows"] == n and patch["rows"] == n, (first, patch)
                    figures.setdefault((n, "first drawing, handled"), []).append(first["handled"])
                    figures.setdefault((n, "first drawing, framed"), []).append(first["framed"])
                    figures.setdefault((n, "patch, handled"), []).append(patch["handled"])
                    figures.setdefault((n, "patch, framed"), []).append(patch["framed"])
                    if n == 10000:
                        wait_for("the rows near the view", lambda: wd.execute(ROWS_MADE),
                                 timeout=120, interval=0.5)
                        steps = [wd.execute_async(ARROW) for _ in range(10)]
                        figures.setdefault((n, "arrow step, handled"), []).extend(
                            s["handled"] for s in steps)
                        figures.setdefault((n, "arrow step, framed"), []).extend(
                            s["framed"] for s in steps)
                        gaps = wd.execute_async(SCROLL, timeout=120)
                        figures.setdefault((n, "scroll, frame gap"), []).extend(gaps)
                        figures.setdefault((n, "scroll, gaps>50ms"), []).append(
                            sum(1 for g in gaps if g > 50))
                        figures.setdefault((n, "web process RSS (MiB)"), []).append(
                            web_process_rss_mib(wd.pid_of_browser()))
                        if (n, "live tick, handled") not in figures:
                            measure_ticks(wd, figures, a.tick_seconds)


if __name__ == "__main__":
    sys.exit(main())
