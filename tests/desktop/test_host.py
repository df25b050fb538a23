#!/usr/bin/env python3
"""Desktop tests of the window host, through kv_host_probe (runHost with a fake back end) on a
private Xvfb display with openbox and tint2.

    test_host.py --probe PATH --artifacts DIR CASE

Exit code 0 on success, 1 on failure, 77 when the machine has no Xvfb.
"""

import http.server
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvdesktop  # noqa: E402
from kvdesktop import WebDriver, check, wait_for  # noqa: E402

TITLE = "Korvane"
BG = (0x16, 0x18, 0x1C)


def with_message(step, detail):
    """Runs step; when it fails, adds detail() (the state seen at that moment) to the error."""
    try:
        return step()
    except AssertionError as e:
        raise AssertionError(f"{e}: {detail()}") from None


def stats(wd):
    r = wd.call("Stats")
    check("ok" in r, f"Stats failed: {r}")
    return r["ok"]


def pixel(png, x, y):
    """(r, g, b) of one pixel of a screenshot."""
    out = kvdesktop.subprocess.run(
        ["convert", png, "-format", f"%[fx:int(255*p{{{x},{y}}}.r)] %[fx:int(255*p{{{x},{y}}}.g)] "
         f"%[fx:int(255*p{{{x},{y}}}.b)]", "info:"], capture_output=True, text=True, check=True)
    return tuple(int(v) for v in out.stdout.split())


def colours_in(png, x, y, w, h):
    """Number of distinct colours in a region of a screenshot."""
    out = kvdesktop.subprocess.run(
        ["convert", png, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-format", "%k", "info:"],
        capture_output=True, text=True, check=True)
    return int(out.stdout.strip())


def painted_screenshot(d, wid, name):
    """A screenshot once the page has painted into the window (under Xvfb the first frame can
    take seconds); its path."""
    x, y, w, h, _ = d.geometry(wid)
    return wait_for("the page to paint", lambda: (
        lambda png: colours_in(png, x + 20, y + 20, w - 40, h - 40) > 8 and png)(
            d.screenshot(name)), timeout=60, interval=0.5)


def net_wm_state(d, wid):
    return d.prop(wid, "_NET_WM_STATE")


class LoopbackServer:
    """An HTTP server on 127.0.0.1 that records every request: proof that the page never
    reached it."""

    def __init__(self):
        self.requests = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):  # noqa: N802
                outer.requests.append(self.path)
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.end_headers()
                self.wfile.write(b"<title>elsewhere</title>")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.origin = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


# ---- cases ----

def case_window(d, probe):
    """The window: title, size, no decorations, minimum size, background and painted page;
    it resizes from its edges; closing hides it while the process keeps running; show brings
    it back in place."""
    p = d.start([probe], name="probe")
    wid = d.find_window(TITLE, pid=p.pid)
    # Under load an X tool can fail for a moment while the window is being mapped; the count is
    # asked again until it settles, and the last answer is what a failure reports.
    seen = []
    try:
        wait_for("exactly one window titled Korvane",
                 lambda: seen.append(d.windows(TITLE)) or seen[-1] == [wid], timeout=5)
    except AssertionError:
        check(False, f"expected exactly one window titled {TITLE} ({wid}), saw {seen[-1]}")
    x, y, w, h, state = d.geometry(wid)
    check((w, h) == (1100, 760), f"window is {w}x{h}, expected 1100x760")
    # Motif hints: flags has MWM_HINTS_DECORATIONS (2) and decorations are 0.
    motif = d.prop(wid, "_MOTIF_WM_HINTS")
    check(motif.endswith("= 0x2, 0x0, 0x0, 0x0, 0x0"), f"window is decorated: {motif!r}")
    extents = d.prop(wid, "_NET_FRAME_EXTENTS")
    check(extents.endswith("= 0, 0, 0, 0"), f"the window manager framed it: {extents!r}")
    hints = d.prop(wid, "WM_NORMAL_HINTS")
    check("minimum size: 900 by 620" in hints, f"minimum size missing: {hints}")
    check("maximum size" not in hints, f"window must not have a maximum size: {hints}")

    p.wait_output("domReady")
    # The page paints over the window's own background: the corner outside the page's rounded
    # shell shows the background colour, the inside shows more than one colour.
    shot = painted_screenshot(d, wid, "window")
    corner = pixel(shot, x + 1, y + h - 2)
    check(all(abs(a - b) <= 3 for a, b in zip(corner, BG)),
          f"background at the corner is {corner}, expected {BG}")

    # The frameless window still resizes from its edges: a press on the bottom-right corner
    # band and a drag make it larger.
    d.x("xdotool", "mousemove", "--sync", str(x + w - 2), str(y + h - 2))
    d.x("xdotool", "mousedown", "1")
    for step in range(1, 11):
        d.x("xdotool", "mousemove", str(x + w - 2 + 6 * step), str(y + h - 2 + 4 * step))
        time.sleep(0.05)
    d.x("xdotool", "mouseup", "1")
    grown = lambda: (lambda g: abs(g[2] - w - 60) <= 4 and abs(g[3] - h - 40) <= 4)(  # noqa: E731
        d.geometry(wid))
    with_message(lambda: wait_for("the window to grow by (60, 40)", grown),
                 lambda: f"resized from {(w, h)} to {d.geometry(wid)[2:4]}")
    x, y, w, h, _ = d.geometry(wid)

    d.close_window(wid)
    p.wait_output("beforeClose: keep")
    wait_for("the window to hide", lambda: d.geometry(wid)[4] == "IsUnMapped")
    time.sleep(0.5)
    check(p.running(), "the process ended although beforeClose kept it")
    check(d.windows(TITLE, visible_only=True) == [], "a Korvane window is still visible")

    p.send('Window ["show"]')
    wait_for("the window to show again", lambda: d.geometry(wid)[4] == "IsViewable")
    nx, ny, nw, nh, _ = d.geometry(wid)
    check((nx, ny, nw, nh) == (x, y, w, h),
          f"window came back at {(nx, ny, nw, nh)}, was at {(x, y, w, h)}")


def case_lifecycle(d, probe):
    """startup once before domReady; domReady again on reload; a close that beforeClose
    allows ends the host (shutdown, exit 0); quit from another thread ends it with 0."""
    p = d.start([probe], name="probe")
    d.find_window(TITLE, pid=p.pid)
    out = p.wait_output("domReady")
    check(out.index("startup") < out.index("domReady"), f"startup must come first: {out!r}")
    p.send('Window ["script", "location.reload()"]')
    wait_for("a second domReady", lambda: p.output().count("domReady") == 2)
    p.send("Stats")
    line = p.wait_output("reply Stats:").split("reply Stats: ")[1].splitlines()[0]
    s = json.loads(line)
    check(s["startup"] == 1 and s["dom_ready"] == 2, f"callback counts: {s}")

    # The fatal error dialog: a modal message titled "Korvane" that waits for the user.
    main = d.find_window(TITLE, pid=p.pid)
    p.send('FatalDialog ["The app crashed on startup.\\n\\nboom"]')
    dialog = wait_for("the error dialog", lambda: [w for w in d.windows(TITLE, visible_only=True)
                                                   if w != main])[0]
    check("_NET_WM_WINDOW_TYPE_DIALOG" in d.prop(dialog, "_NET_WM_WINDOW_TYPE"),
          f"not a dialog: {d.prop(dialog, '_NET_WM_WINDOW_TYPE')}")
    d.screenshot("fatal-dialog")
    time.sleep(0.5)
    check("reply FatalDialog" not in p.output(), "the dialog did not wait for the user")
    d.x("xdotool", "windowactivate", "--sync", str(dialog))
    d.x("xdotool", "key", "Return")
    p.wait_output("reply FatalDialog: null")

    p.send("AllowClose")
    p.wait_output("reply AllowClose")
    d.close_window(d.find_window(TITLE, pid=p.pid))
    code = p.wait(15)
    out = p.output()
    check(code == 0, f"exit code {code} after an allowed close")
    check("beforeClose: allow" in out and out.rstrip().endswith("shutdown\nexit"),
          f"expected beforeClose, shutdown, exit: {out!r}")

    q = d.start([probe], name="probe-quit")
    d.find_window(TITLE, pid=q.pid)
    q.wait_output("domReady")
    q.send("Quit")
    code = q.wait(15)
    check(code == 0, f"exit code {code} after quit")
    # The control thread prints Quit's reply while the host shuts down, so that line may come
    # anywhere around the end.
    ending = [line for line in q.output().splitlines() if not line.startswith("reply Quit")]
    check(ending[-2:] == ["shutdown", "exit"], f"no shutdown: {q.output()!r}")
    check("warning" not in q.errors().lower() and "critical" not in q.errors().lower(),
          f"the host complained on the way out: {q.errors()}")

    # Without a display the host fails with a clear text instead of crashing.
    r = kvdesktop.subprocess.run([probe], env={**d.env(), "DISPLAY": ""}, capture_output=True,
                                 text=True, timeout=30, stdin=kvdesktop.subprocess.DEVNULL)
    check(r.returncode == 1 and "cannot open the X display" in r.stderr,
          f"without a display: code {r.returncode}, {r.stderr!r}")


def case_bridge(d, probe):
    """Calls resolve with the JSON result, errors reject with the exact text, calls run on
    worker threads and several at once, window operations and the clipboard work."""
    with WebDriver(d, probe) as wd:
        wd.wait_page()
        wid = d.find_window(TITLE)
        arg = {"name": "Ünïcödé \"quoted\" </script>", "list": [1, 2.5, None, True]}
        r = wd.call("Echo", arg, "two", 3)
        check(r == {"ok": [arg, "two", 3]}, f"Echo gave {r}")
        check(wd.call("Nothing") == {"ok": None}, "an operation without result gives null")
        for text in ["refresh: hub connect: connection refused", "Fehler «ö» \"x\" \\ \n line"]:
            r = wd.call("Fail", text)
            check(r == {"error": text}, f"Fail({text!r}) gave {r}")
        r = wd.call("BadResult")
        check(r == {"error": "bad result from the back end"}, f"a result that is not JSON: {r}")
        r = wd.call("NoSuchOperation")
        check(r == {"error": "unknown operation: NoSuchOperation"}, f"unknown gave {r}")
        check(wd.call("OnWorker") == {"ok": True}, "dispatch ran on the main thread")

        # A slow call does not hold up a quick one, and calls overlap.
        order = wd.execute_async(
            "const done = arguments[0]; const seen = [];"
            "const k = window.korvane;"
            "Promise.all([k.call('Sleep', 2500, 'slow').then(v => seen.push(v)),"
            " k.call('Sleep', 1500, 'medium').then(v => seen.push(v)),"
            " k.call('Echo', 'quick').then(() => seen.push('quick'))]).then(() => done(seen));")
        check(order == ["quick", "medium", "slow"], f"calls finished in the order {order}")
        check(stats(wd)["max_in_flight"] >= 2, "the two sleeping calls never overlapped")

        # Window operations from a worker thread.
        check(wd.call("Window", "isMaximised") == {"ok": False}, "window starts maximised")
        wd.call("Window", "maximise")
        wait_for("maximised", lambda: wd.call("Window", "isMaximised") == {"ok": True})
        check("_NET_WM_STATE_MAXIMIZED_VERT" in net_wm_state(d, wid), "WM does not see maximised")
        wd.call("Window", "unmaximise")
        wait_for("unmaximised", lambda: wd.call("Window", "isMaximised") == {"ok": False})
        wd.call("Window", "minimise")
        wait_for("minimised", lambda: "_NET_WM_STATE_HIDDEN" in net_wm_state(d, wid))
        wd.call("Window", "unminimise")
        wait_for("restored", lambda: "_NET_WM_STATE_HIDDEN" not in net_wm_state(d, wid)
                 and d.geometry(wid)[4] == "IsViewable")

        # The clipboard: set through the host, pasted by a real key press into a field.
        text = "127.0.0.1:27015 ✓ Korvane"
        check(wd.call("Clipboard", text) == {"ok": None}, "setting the clipboard failed")
        wd.execute("const i = document.createElement('input'); i.id = 'kv-paste';"
                   "i.style.cssText = 'position:fixed;top:200px;left:200px;z-index:9999';"
                   "document.body.append(i); i.focus();")
        d.x("xdotool", "windowactivate", "--sync", str(wid))
        d.x("xdotool", "key", "--clearmodifiers", "ctrl+v")
        wait_for("the pasted text", lambda: wd.execute(
            "return document.getElementById('kv-paste').value;") == text)

        # Native drag: button held in the page, the runtime's startDrag, then a pointer move.
        x, y, w, h, _ = d.geometry(wid)
        d.x("xdotool", "mousemove", "--sync", str(x + w // 2), str(y + h // 2))
        d.x("xdotool", "mousedown", "1")
        time.sleep(0.3)
        wd.execute("window.korvane.startDrag();")
        time.sleep(0.3)
        for step in range(1, 11):
            d.x("xdotool", "mousemove", str(x + w // 2 + 12 * step), str(y + h // 2 + 6 * step))
            time.sleep(0.05)
        d.x("xdotool", "mouseup", "1")
        moved = lambda: (lambda g: abs(g[0] - x - 120) <= 4 and abs(g[1] - y - 60) <= 4)(  # noqa: E731
            d.geometry(wid))
        with_message(lambda: wait_for("the window to move by (120, 60)", moved),
                     lambda: f"window moved from {(x, y)} to {d.geometry(wid)[:2]}")


def case_cover(d, probe):
    """A window back on screen, from hidden or minimised, is mapped under a cover of the
    background colour: the page's old frame never shows. Only the page's answer with this
    show's number takes it off; without an answer it goes after its bound."""
    from test_show_frame import WindowPixels, uniform
    with WebDriver(d, probe) as wd, WindowPixels(d.display) as xp:
        wd.wait_page()
        wid = d.find_window(TITLE)
        # The page's own answers (its list hold) are held back; the test answers for it.
        check(wd.execute(
            "const ch = window.webkit.messageHandlers.korvane;"
            "const post = ch.postMessage.bind(ch);"
            "ch.postMessage = (m) => m && m.uncover !== undefined && !m.test ?"
            " Promise.resolve() : post(m.test ? {uncover: m.uncover} : m);"
            "return ch.postMessage !== post;"), "the page's messages cannot be watched")
        # Something that is never one flat colour, where the pixels are read.
        wd.execute("const e = document.createElement('div');"
                   "e.style.cssText = 'position:fixed;left:20px;top:20px;width:200px;"
                   "height:100px;background:#fff;border-left:100px solid #000;z-index:9999';"
                   "document.body.append(e);"
                   "window.__kvCovers = [];"
                   "window.korvane.on('window-covered', (c) => window.__kvCovers.push(c.cover));")
        area = (20, 20, 200, 100)
        wait_for("the page drawn", lambda: not uniform(xp.read(wid, area)), timeout=30)
        cover = bytes((BG[2], BG[1], BG[0]))  # BGRx

        def covers():
            return wd.execute("return window.__kvCovers;")

        def answer(n):
            """korvane.uncover(n), past the hold on the page's own answers."""
            wd.execute("window.webkit.messageHandlers.korvane.postMessage("
                       "{uncover: arguments[0], test: true});", n)

        def reads_after_map(seconds):
            """When the window was mapped, and the reads of the area from then on for
            `seconds`."""
            wait_for("the window mapped", lambda: xp.read(wid, area), timeout=10,
                     interval=0.001)
            mapped = time.monotonic()
            reads = []
            while time.monotonic() < mapped + seconds:
                reads.append(xp.read(wid, area))
                time.sleep(0.002)
            return mapped, reads

        for away, back in (("hide", "show"), ("minimise", "unminimise")):
            before = covers()
            wd.call("Window", away)
            wait_for(f"{away}: off screen", lambda: xp.read(wid, area) is None)
            wd.call("Window", back)
            # Nothing of the page until it answers; before GTK has drawn, the server shows the
            # window's own background (black), then the cover's colour.
            mapped, reads = reads_after_map(0.4)
            check(all(uniform(r) for r in reads), f"{back}: the page showed before it answered")
            # The number of this show is the last one the page was told.
            n = wait_for(f"{back}: the page told of the cover",
                         lambda: (covers()[len(before):] or [None])[-1])
            check(n not in before, f"{back}: cover number {n} again (before: {before})")
            # An answer for an earlier cover, late, changes nothing.
            answer(n - 1)
            time.sleep(0.2)
            last = xp.read(wid, area)
            check(uniform(last) and last[:3] == cover,
                  f"{back}: not the cover after an answer for an earlier one")
            answer(n)
            wait_for(f"{back}: the page once it answers",
                     lambda: not uniform(xp.read(wid, area)), timeout=2, interval=0.005)
            # Sooner than the bound (1.5 s after the map) would have taken the cover off.
            seen = time.monotonic() - mapped
            check(seen < 1.3, f"{back}: the page {seen:.2f} s after the map, not at the answer")

        # Hidden again before the page answered: the bound of that show runs out while the
        # window is hidden, and the next show is covered all the same.
        wd.call("Window", "hide")
        wait_for("hidden", lambda: xp.read(wid, area) is None)
        wd.call("Window", "show")
        reads_after_map(0.1)
        wd.call("Window", "hide")
        wait_for("hidden again", lambda: xp.read(wid, area) is None)
        time.sleep(2)
        wd.call("Window", "show")
        _, reads = reads_after_map(0.4)
        check(all(uniform(r) for r in reads), "a show after a short one is not covered")
        answer(covers()[-1])

        # A page that never answers: the cover goes after its bound all the same.
        wd.call("Window", "hide")
        wait_for("hidden", lambda: xp.read(wid, area) is None)
        wd.call("Window", "show")
        mapped, reads = reads_after_map(0.8)
        check(all(uniform(r) for r in reads), "the cover went before its bound")
        wait_for("the page after the bound", lambda: not uniform(xp.read(wid, area)),
                 timeout=5, interval=0.005)
        waited = time.monotonic() - mapped
        check(waited <= 3, f"the unanswered cover went {waited:.2f} s after the map")


def case_events(d, probe):
    """Events from another thread reach every subscriber with the parsed payload; an event
    without payload gives undefined; unsubscribing works; a throwing subscriber harms no
    other; a payload of megabytes arrives intact."""
    with WebDriver(d, probe) as wd:
        wd.wait_page()
        wd.execute(
            "window.kvSeen = []; const k = window.korvane;"
            "k.on('tick', () => { throw new Error('first subscriber fails'); });"
            "k.on('tick', p => kvSeen.push(['a', p === undefined ? 'undefined' : p]));"
            "window.kvOff = k.on('tick', p => kvSeen.push(['b', p === undefined ? 'undefined' : p]));"
            "k.on('other', p => kvSeen.push(['other', p]));")
        payload = {"servers": [{"name": "a \"b\" </script><script>x()</script>", "ping": 41}],
                   "u": "\u2028\u2029 ✓", "n": None}
        wd.call("Emit", "tick", payload)
        wd.call("Emit", "tick")
        wait_for("two ticks", lambda: len(wd.execute("return kvSeen;")) >= 4)
        seen = wd.execute("return kvSeen;")
        check(seen == [["a", payload], ["b", payload], ["a", "undefined"], ["b", "undefined"]],
              f"subscribers saw {seen}")
        wd.execute("kvOff(); kvSeen.length = 0;")
        wd.call("Emit", "tick", 7)
        wd.call("Emit", "other", "done")
        wait_for("the other event", lambda: ["other", "done"] in wd.execute("return kvSeen;"))
        check(wd.execute("return kvSeen;") == [["a", 7], ["other", "done"]],
              f"after unsubscribing: {wd.execute('return kvSeen;')}")

        wd.execute("window.kvBig = null; window.korvane.on('bench', p => { kvBig = p; });")
        size = wd.call("EmitBig", 5_000_000)["ok"]
        big = wait_for("the big payload", lambda: wd.execute(
            "return kvBig && {n: kvBig.servers.length, last: kvBig.servers[kvBig.servers.length-1],"
            " len: JSON.stringify(kvBig).length};"))
        check(size >= 5_000_000 and big["n"] > 10000, f"big payload: {size} bytes, {big['n']} rows")
        check(big["last"]["name"].startswith(f"Server \"number\" {big['n'] - 1} – ünïcode ✓"),
              f"last row arrived damaged: {big['last']}")


def case_storage(d, probe):
    """The page's local storage survives a restart of the program; the origin is fixed."""
    value = f"kept {time.time()} ✓"
    with WebDriver(d, probe) as wd:
        wd.wait_page()
        origin = wd.execute("return location.origin + '|' + location.href;")
        check(origin == "korvane://app|korvane://app/index.html", f"page origin is {origin}")
        wd.execute("localStorage.setItem('korvane:desktop-test', arguments[0]);", value)
        # Quit once this script has returned: its answer never comes, the program ends.
        wd.execute("setTimeout(() => window.korvane.call('Quit'), 200);")
        wait_for("the program to end", lambda: d.windows(TITLE) == [])
    data = os.path.join(d.env()["XDG_DATA_HOME"], "Korvane", "webview")
    check(os.path.isdir(data), f"no page data folder at {data}")
    with WebDriver(d, probe) as wd:
        wd.wait_page()
        got = wd.execute("return localStorage.getItem('korvane:desktop-test');")
        check(got == value, f"after a restart local storage holds {got!r}, expected {value!r}")


def case_navigation(d, probe):
    """The page never leaves the app: script navigation and window.open are refused, a link
    the user clicks goes to OpenURL (and is not followed); the image origin is put into the
    document's Content-Security-Policy."""
    server = LoopbackServer()
    try:
        with WebDriver(d, probe, args=["--api-base", server.origin + "/api/"]) as wd:
            wd.wait_page()
            csp = wd.execute(
                "return document.querySelector('meta[http-equiv=\"Content-Security-Policy\"]')"
                ".content;")
            check(server.origin in csp and "%KV_IMG_ORIGIN%" not in csp,
                  f"image origin not in the policy: {csp}")

            wd.execute("location.href = arguments[0];", server.origin + "/scripted")
            wd.execute("window.kvOpened = String(window.open(arguments[0]));",
                       server.origin + "/popup")
            link = server.origin + "/clicked?x=1"
            wd.execute("const a = document.createElement('a'); a.id = 'kv-link';"
                       "a.href = arguments[0]; a.textContent = 'link';"
                       "a.style.cssText = 'position:fixed;top:300px;left:300px;z-index:9999;"
                       "font-size:30px;background:#fff';"
                       "document.body.append(a);", link)
            el = wd.cmd("POST", "/element", {"using": "css selector", "value": "#kv-link"})
            wd.cmd("POST", f"/element/{list(el.values())[0]}/click", {})
            wait_for("the link to reach OpenURL", lambda: stats(wd)["opened_urls"] == [link])
            time.sleep(1)
            check(wd.url() == "korvane://app/index.html", f"the page moved to {wd.url()}")
            check(wd.execute("return window.kvOpened;") == "null", "window.open gave a window")
            check(d.windows(TITLE) and len(d.windows(TITLE)) == 1, "a second window appeared")
            check(server.requests == [], f"the page reached the network: {server.requests}")
            check(stats(wd)["opened_urls"] == [link], "a scripted navigation reached OpenURL")
    finally:
        server.close()


def case_page(d, probe):
    """The real page loads from the embedded files with its icon font; a screenshot of it."""
    with WebDriver(d, probe) as wd:
        wd.wait_page()
        if wd.execute("return document.body.hasAttribute('data-korvane-placeholder');"):
            raise AssertionError("the program carries the placeholder page: the page's build "
                                 "(kv_frontend) was not embedded")
        fonts = wd.execute_async(
            "const done = arguments[0];"
            "document.fonts.ready.then(() => done({"
            " solid: document.fonts.check('900 16px \"Font Awesome 6 Free\"'),"
            " regular: document.fonts.check('400 16px \"Font Awesome 6 Free\"'),"
            " loaded: [...document.fonts].filter(f => f.status === 'loaded')"
            "   .map(f => f.family + ' ' + f.weight)}));")
        check(fonts["solid"] and fonts["regular"], f"icon font not loaded: {fonts}")
        # An icon actually drawn with the font: its glyph box is not the fallback's.
        glyph = wd.execute(
            "const i = document.querySelector('.fa-solid'); if (!i) return null;"
            "const s = getComputedStyle(i, '::before');"
            "return {family: getComputedStyle(i).fontFamily, content: s.content};")
        check(glyph and "Font Awesome" in glyph["family"] and glyph["content"] not in ("none", ""),
              f"icons not styled by the font: {glyph}")
        painted_screenshot(d, d.find_window(TITLE), "page")


if __name__ == "__main__":
    sys.exit(kvdesktop.main_of(globals(), ("probe",), call=lambda case, a, d: case(d, a.probe)))
