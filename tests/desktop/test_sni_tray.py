#!/usr/bin/env python3
"""Desktop tests of the real program's tray icon as a StatusNotifierItem, on a private Xvfb
display with a session bus, xfwm4 and xfce4-panel (desktop_xfce.py): the panel shows the
icon, a click on it and its menu do what the XEmbed icon's do, and the icon moves between
the two kinds of tray as they come and go.

    test_sni_tray.py --korvane PATH --artifacts DIR CASE

Exit code 0 on success, 1 on failure, 77 when the machine has no Xvfb.
"""

import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvdesktop  # noqa: E402
from desktop_xfce import XfceDesktop  # noqa: E402
from kvdesktop import WebDriver, check, wait_for  # noqa: E402
from test_instance_tray import (ENV, TITLE, hide, start, state,  # noqa: E402
                                wait_shown_and_active)


def xembed_icons(d, pid):
    """Windows of pid that sit in an XEmbed tray: none while the icon is a StatusNotifierItem
    (the panel would show it twice)."""
    out = []
    for w in d.x("xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid), "--name",
                 "").split():
        with kvdesktop.contextlib.suppress(AssertionError, StopIteration):
            if d._embedded(int(w)):
                out.append(int(w))
    return out


def no_gtk_complaints(p):
    errors = p.errors()
    check("-CRITICAL" not in errors and "-WARNING" not in errors, f"stderr: {errors}")


def start_with_item(d, korvane):
    p = start(d, korvane)
    wid = d.find_window(TITLE, pid=p.pid, timeout=60)
    return p, wid, d.tray_icon(p.pid)


def case_sni_click(d, korvane):
    """The panel shows the item (and no XEmbed icon besides); a real left click on it shows
    the hidden window in front."""
    p, wid, item = start_with_item(d, korvane)
    check(item == f"org.kde.StatusNotifierItem-{p.pid}-1", f"registered as {item}")
    box = wait_for("the icon in the panel", d.panel_box)
    check(16 <= box[2] <= 32 and 16 <= box[3] <= 32, f"the panel draws {box}")
    d.screenshot("sni-panel")
    check(not xembed_icons(d, p.pid), "an XEmbed icon besides the item")
    tooltip = d.call(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties.Get",
                     "org.kde.StatusNotifierItem", "ToolTip")
    check("Korvane \u2014 click to open, right-click for menu" in tooltip, tooltip)
    hide(d, wid)
    d.click_item(1)
    wait_shown_and_active(d, wid)
    no_gtk_complaints(p)


def case_sni_menu(d, korvane):
    """The menu the panel reads is Open, Quick join, Settings, a separator, Quit; Settings sent as the
    panel sends it shows the window and the settings; Quit chosen in the panel's menu with a
    real right click and the keyboard ends the program with 0."""
    with WebDriver(d, korvane, env=ENV) as wd:
        wd.wait_page(timeout=60)
        wd.execute("window.__kvSettings = [];"
                   "window.korvane.on('open-settings', p => window.__kvSettings.push(p));")
        pid = wd.pid_of_browser()
        wid = d.find_window(TITLE, pid=pid)
        item = d.tray_icon(pid)
        layout = d.call(item, "/MenuBar", "com.canonical.dbusmenu.GetLayout", "0", "-1", "[]")
        labels = re.findall(r"'label': <'([^']*)'>|'type': <'(separator)'>", layout)
        check([a or b for a, b in labels] == ["Open", "Quick join", "Settings", "separator", "Quit"],
              layout)
        hide(d, wid)
        d.call(item, "/MenuBar", "com.canonical.dbusmenu.Event", "3", "clicked", "<0>", "0")
        wait_shown_and_active(d, wid)
        wait_for("open-settings in the page", lambda: [
            "overlay_hotkey" in s for s in wd.execute("return window.__kvSettings;")] == [True])
        before = set(d.x("xdotool", "search", "--onlyvisible", "--name", "").split())
        d.click_item(3)
        wait_for("the panel's menu", lambda: set(
            d.x("xdotool", "search", "--onlyvisible", "--name", "").split()) - before)
        time.sleep(0.3)
        for _ in range(4):  # Open, Quick join, Settings, (separator skipped), Quit
            d.x("xdotool", "key", "Down")
            time.sleep(0.1)
        d.x("xdotool", "key", "Return")
        wait_for("the program to end", lambda: not d.windows(TITLE))
        check(not d.items(), f"items left: {d.items()}")


def case_sni_restart(d, korvane):
    """The panel restarted: the item is registered again. The panel gone while the window is
    hidden in it: the window comes back, and with no tray left closing minimises."""
    p, wid, item = start_with_item(d, korvane)
    d.stop_tray()
    time.sleep(0.5)
    check(state(d, wid) == "IsViewable", "the visible window changed when the panel went")
    d.start_tray()
    d.tray_icon(p.pid)
    hide(d, wid)
    d.stop_tray()
    wait_shown_and_active(d, wid)
    d.close_window(wid)
    wait_for("the window minimised",
             lambda: "_NET_WM_STATE_HIDDEN" in d.prop(wid, "_NET_WM_STATE"))
    d.start_tray()
    d.tray_icon(p.pid)
    d.x("xdotool", "windowactivate", "--sync", str(wid))
    hide(d, wid)
    check(p.running(), "the program ended")


@kvdesktop.needs("korvane", tray=False)
def case_sni_fallback(d, korvane):
    """On the bus without a watcher the icon goes into an XEmbed tray (tint2), found through
    $XDG_RUNTIME_DIR/bus alone; when the panel's watcher appears the icon becomes its item
    and leaves the XEmbed tray."""
    kvdesktop.Desktop.start_tray(d)  # tint2
    p = start(d, korvane, drop=("DBUS_SESSION_BUS_ADDRESS",))
    wid = d.find_window(TITLE, pid=p.pid, timeout=60)
    icon = kvdesktop.Desktop.tray_icon(d, p.pid)
    kvdesktop.Desktop.stop_tray(d)
    d.start_tray()
    d.tray_icon(p.pid)
    wait_for("the XEmbed icon gone", lambda: not xembed_icons(d, p.pid))
    check(icon not in xembed_icons(d, p.pid), "the XEmbed icon stayed")
    hide(d, wid)
    d.click_item(1)
    wait_shown_and_active(d, wid)
    no_gtk_complaints(p)


if __name__ == "__main__":
    sys.exit(kvdesktop.main_of(globals(), ("korvane",), prefix="sni-",
                               call=lambda case, a, d: case(d, a.korvane), desktop=XfceDesktop))
