"""The Xfce desktop for the desktop tests: Xvfb, a private D-Bus session bus, xfwm4 and
xfce4-panel with its status tray, which shows StatusNotifierItems (it is the bus's
org.kde.StatusNotifierWatcher) and takes XEmbed icons too. Standard library only; the bus is
read with `gdbus` (libglib2.0-bin).

    with XfceDesktop(artifacts, "name") as d:     # tray=False: no panel until start_tray()
        p = d.start([korvane])
        item = d.tray_icon(p.pid)                 # the item's bus name, once the panel has it
        d.click_item(item, 1)                     # a real click on its button in the panel
"""

import os
import re
import shutil
import subprocess
import time

import kvdesktop
from kvdesktop import check, wait_for

WATCHER = "org.kde.StatusNotifierWatcher"
PANEL_HEIGHT = 32

# One panel along the top of the screen, its only plugin the status tray.
PANEL_CONFIG = f"""<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="{PANEL_HEIGHT}"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
"""


class XfceDesktop(kvdesktop.Desktop):
    """A Desktop whose window manager is xfwm4 and whose tray is xfce4-panel, on a session bus
    of its own ($XDG_RUNTIME_DIR/bus, also named in DBUS_SESSION_BUS_ADDRESS)."""

    bus_address = None

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        # What the table's cases read of their desktop: xfwm4 minimises, the panel is a program
        # of its own; the name is this desktop's.
        self.kind.name = "xfce"

    def _start_session(self):
        for tool in ("dbus-daemon", "xfwm4", "xfce4-panel", "gdbus"):
            if not shutil.which(tool):
                raise AssertionError(f"{tool} is not installed")
        runtime = kvdesktop.Desktop.env(self)["XDG_RUNTIME_DIR"]
        bus = os.path.join(runtime, "bus")
        self.bus_address = f"unix:path={bus}"
        self._procs.append(subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile",
             f"--address={self.bus_address}"], env=self.env(), stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(self.logdir, "dbus.err"), "wb"), start_new_session=True))
        wait_for("the session bus", lambda: os.path.exists(bus) and self._bus_names() is not None)
        # xfconfd (activated on the bus) reads the panel's settings from the private HOME.
        folder = os.path.join(self.env()["XDG_CONFIG_HOME"], "xfce4", "xfconf",
                              "xfce-perchannel-xml")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "xfce4-panel.xml"), "w") as f:
            f.write(PANEL_CONFIG)
        self._procs.append(subprocess.Popen(
            ["xfwm4", "--compositor=off", "--sm-client-disable"], env=self.env(),
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.logdir, "xfwm4.err"), "wb"),
            start_new_session=True))
        wait_for("the window manager", lambda: "window id" in self.x(
            "xprop", "-root", "_NET_SUPPORTING_WM_CHECK"))
        if self.with_tray:
            self.start_tray()

    def env(self, extra=None, drop=()):
        env = super().env()
        if self.bus_address:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        env.update(extra or {})
        for name in drop:
            env.pop(name, None)
        return env

    # ---- the bus ----

    def gdbus(self, *args, check_ok=True):
        r = subprocess.run(["gdbus", *args], env=self.env(), capture_output=True, text=True,
                           timeout=20)
        if check_ok and r.returncode != 0:
            raise AssertionError(f"gdbus {' '.join(args)}: {r.stderr.strip()}")
        return r.stdout if r.returncode == 0 else None

    def _bus_names(self):
        out = self.gdbus("call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                         "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames",
                         check_ok=False)
        return None if out is None else re.findall(r"'([^']*)'", out)

    def call(self, dest, path, method, *args):
        """A method call on the bus (gdbus syntax for the arguments); gdbus's printed reply."""
        return self.gdbus("call", "--session", "--dest", dest, "--object-path", path,
                          "--method", method, "--", *args)

    def items(self):
        """The watcher's RegisteredStatusNotifierItems (empty without a watcher)."""
        if WATCHER not in (self._bus_names() or []):
            return []
        out = self.call(WATCHER, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties.Get",
                        WATCHER, "RegisteredStatusNotifierItems")
        return re.findall(r"'([^']*)'", out)

    # ---- the panel ----

    def _panel_ready(self):
        return WATCHER in (self._bus_names() or []) and self._tray_owned()

    def start_tray(self):
        """Starts xfce4-panel; waits until its status tray is the watcher and owns the XEmbed
        tray selection."""
        self._tray_starts += 1
        self._tray = subprocess.Popen(
            ["xfce4-panel", "--disable-wm-check"], env=self.env(), stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(self.logdir, f"panel-{self._tray_starts}.err"), "wb"),
            start_new_session=True)
        self._procs.append(self._tray)
        wait_for("the panel's status tray", self._panel_ready, timeout=30)

    def stop_tray(self):
        if self._tray is not None:
            kvdesktop._stop(self._tray)
            self._procs.remove(self._tray)
            self._tray = None
        wait_for("the panel to go", lambda: not self._panel_ready())

    def tray_icon(self, pid, timeout=20.0):
        """Waits until the watcher has the StatusNotifierItem of process pid; its bus name."""
        def find():
            for item in self.items():
                name = item.split("/")[0]
                try:
                    owner = self.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus.GetConnectionUnixProcessID", name)
                except AssertionError:
                    continue  # gone meanwhile
                if re.search(r"uint32 (\d+)", owner).group(1) == str(pid):
                    return name
            return None
        return wait_for(f"the status notifier item of {pid}", find, timeout)

    def panel_box(self):
        """(x, y, width, height) of what the panel draws that is not its background: with one
        icon in the tray, that icon."""
        w, h = self.size[0], PANEL_HEIGHT
        raw = subprocess.run(["import", "-window", "root", "-crop", f"{w}x{h}+0+0", "-depth",
                              "8", "rgb:-"], env=self.env(), capture_output=True, check=True,
                             timeout=30).stdout
        check(len(raw) == w * h * 3, f"panel capture of {len(raw)} bytes")
        # The background is the colour of the panel's far right end, where nothing is drawn.
        bg = raw[(h // 2 * w + w - 2) * 3:(h // 2 * w + w - 1) * 3]
        xs, ys = [], []
        for y in range(h):
            row = raw[y * w * 3:(y + 1) * w * 3]
            for x in range(w // 2):
                px = row[x * 3:x * 3 + 3]
                if sum(abs(a - b) for a, b in zip(px, bg)) > 60:
                    xs.append(x)
                    ys.append(y)
        if not xs:
            return None
        return min(xs), min(ys), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1

    def click_item(self, button, timeout=15.0):
        """A real click on the one icon the panel shows (found by its pixels)."""
        x, y, w, h = wait_for("an icon in the panel", self.panel_box, timeout)
        self.x("xdotool", "mousemove", str(x + w // 2), str(y + h // 2), check=True)
        time.sleep(0.1)
        self.x("xdotool", "click", str(button), check=True)
