#!/usr/bin/env python3
"""Builds the Debian package with CPack and checks it without installing it system-wide.

    check_package.py --dir DIR build --cpack CPACK --config CPackConfig.cmake
    check_package.py --dir DIR contents --version VERSION --source SOURCE_DIR
    check_package.py --dir DIR lintian

`build` makes DIR/korvane_*.deb and extracts it into DIR/root (the tree that the other checks
and the end-to-end desktop test use). Exit code 0 on success, 1 on failure.
"""

import argparse
import glob
import gzip
import os
import re
import shutil
import struct
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

ICON_SIZES = [16, 22, 24, 32, 48, 64, 128, 256]


class Failure(Exception):
    pass


def check(cond, message):
    if not cond:
        raise Failure(message)


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def the_deb(d):
    debs = glob.glob(os.path.join(d, "korvane_*.deb"))
    check(len(debs) == 1, f"expected one package in {d}, found {debs}")
    return debs[0]


def build(args):
    shutil.rmtree(args.dir, ignore_errors=True)
    os.makedirs(args.dir)
    started = time.monotonic()
    r = run([args.cpack, "--config", args.config, "-G", "DEB", "-B", args.dir])
    print(r.stdout, r.stderr, sep="")
    check(r.returncode == 0, f"cpack failed with {r.returncode}")
    deb = the_deb(args.dir)
    root = os.path.join(args.dir, "root")
    r = run(["dpkg-deb", "-x", deb, root])
    check(r.returncode == 0, r.stderr)
    print(f"{os.path.basename(deb)}: {os.path.getsize(deb)} bytes, "
          f"built in {time.monotonic() - started:.1f} s")


def control(deb):
    r = run(["dpkg-deb", "--field", deb])
    check(r.returncode == 0, r.stderr)
    fields, key = {}, None
    for line in r.stdout.splitlines():
        if line.startswith(" ") and key:
            fields[key] += "\n" + line
        else:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def desktop_entry(path):
    entry, group = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("["):
                group = line
            elif group == "[Desktop Entry]" and "=" in line and not line.startswith("#"):
                k, _, v = line.partition("=")
                entry[k] = v
    return entry


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    check(head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", f"{path} is not a PNG")
    return struct.unpack(">II", head[16:24])


def source_environment(source):
    """Names of the KORVANE_* variables that the program's sources read."""
    check(os.path.isfile(os.path.join(source, "src", "main.cpp")), f"no sources in {source}")
    names = set()
    for folder, _, files in os.walk(os.path.join(source, "src")):
        for name in files:
            if name.endswith((".cpp", ".h")):
                with open(os.path.join(folder, name), encoding="utf-8") as f:
                    names.update(re.findall(r'"(KORVANE_[A-Z0-9_]+)"', f.read()))
    check(names, "the sources read no KORVANE_ variable: the scan is broken")
    return names


def contents(args):
    deb = the_deb(args.dir)
    root = os.path.join(args.dir, "root")

    # Control fields: the project's version, the section, computed dependencies.
    fields = control(deb)
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    check(fields.get("Package") == "korvane", fields)
    check(fields.get("Version") == args.version, f"Version {fields.get('Version')}")
    check(fields.get("Architecture") == arch, f"Architecture {fields.get('Architecture')}")
    check(fields.get("Section") == "games", f"Section {fields.get('Section')}")
    check(re.fullmatch(r".+ <[^@\s]+@[^@\s]+>", fields.get("Maintainer", "")), fields)
    depends = [d.strip().split(" ")[0] for d in fields.get("Depends", "").split(",")]
    for lib in ("libc6", "libstdc++6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libcurl4"):
        check(lib in depends, f"Depends lacks {lib}: {fields.get('Depends')}")
    print("Depends:", fields["Depends"])
    print("Installed-Size:", fields.get("Installed-Size"), "KiB;",
          "package:", os.path.getsize(deb), "bytes")

    # Exactly the program's files, owned by root; no simulator, no test programs.
    listing = run(["dpkg-deb", "--contents", deb])
    check(listing.returncode == 0, listing.stderr)
    files = {}
    for line in listing.stdout.splitlines():
        perms, owner, _size, _date, _time, path = line.split(None, 5)
        check(owner == "root/root", f"{path} owned by {owner}")
        if not perms.startswith("d"):
            files[path.removeprefix("./")] = perms
    apps = [p for p in files if p.startswith("usr/share/applications/")]
    check(len(apps) == 1 and apps[0].endswith(".desktop"), f"desktop entries: {apps}")
    app_id = os.path.basename(apps[0]).removesuffix(".desktop")
    expected = {
        "usr/games/korvane",
        f"usr/share/applications/{app_id}.desktop",
        f"usr/share/metainfo/{app_id}.metainfo.xml",
        f"usr/share/icons/hicolor/scalable/apps/{app_id}.svg",
        "usr/share/man/man1/korvane.1.gz",
        "usr/share/doc/korvane/copyright",
        "usr/share/doc/korvane/changelog.gz",
    } | {f"usr/share/icons/hicolor/{s}x{s}/apps/{app_id}.png" for s in ICON_SIZES}
    check(set(files) == expected,
          f"unexpected: {sorted(set(files) - expected)}, missing: {sorted(expected - set(files))}")
    for path, perms in files.items():
        want = "-rwxr-xr-x" if path == "usr/games/korvane" else "-rw-r--r--"
        check(perms == want, f"{path} has mode {perms}")

    # The executable: stripped, and --version answers without a display.
    exe = os.path.join(root, "usr/games/korvane")
    sections = run(["readelf", "-S", "-W", exe]).stdout
    check(".text" in sections and ".debug_info" not in sections and ".symtab" not in sections,
          "the executable is not stripped")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    r = run([exe, "--version"], env=env, timeout=30)
    check(r.returncode == 0 and r.stdout == f"korvane {args.version}\n",
          f"--version: {r.returncode} {r.stdout!r} {r.stderr!r}")

    # The desktop entry: valid, starts the packaged command, names the installed icon.
    desktop = os.path.join(root, apps[0])
    r = run(["desktop-file-validate", desktop])
    check(r.returncode == 0 and "error" not in r.stdout, f"desktop-file-validate: {r.stdout}")
    if r.stdout.strip():
        print("desktop-file-validate:", r.stdout.strip())
    e = desktop_entry(desktop)
    check(e.get("Type") == "Application" and e.get("Name") == "Korvane", e)
    check(e.get("Exec", "").split()[0] == "korvane", f"Exec={e.get('Exec')}")
    check(e.get("Icon") == app_id, f"Icon={e.get('Icon')}")
    check({"Game", "Network"} <= set(e.get("Categories", "").split(";")), e)
    check(e.get("StartupNotify") == "true" and e.get("StartupWMClass"), e)
    check(e.get("Comment"), "no Comment")

    # Icons: each PNG has the size its folder says; the SVG is an SVG document.
    for s in ICON_SIZES:
        path = os.path.join(root, f"usr/share/icons/hicolor/{s}x{s}/apps/{app_id}.png")
        check(png_size(path) == (s, s), f"{path}: {png_size(path)}")
    svg = ET.parse(os.path.join(root, f"usr/share/icons/hicolor/scalable/apps/{app_id}.svg"))
    check(svg.getroot().tag == "{http://www.w3.org/2000/svg}svg", svg.getroot().tag)

    # AppStream metadata: valid, tied to the desktop entry, this release.
    meta = os.path.join(root, f"usr/share/metainfo/{app_id}.metainfo.xml")
    r = run(["appstreamcli", "validate", "--no-net", "--no-color", meta])
    print("appstreamcli:", r.stdout.strip())
    check(r.returncode == 0, f"appstreamcli validate: {r.stdout} {r.stderr}")
    m = ET.parse(meta).getroot()
    check(m.findtext("id") == app_id, m.findtext("id"))
    check(m.findtext("launchable") == f"{app_id}.desktop", m.findtext("launchable"))
    release = m.find("releases/release")
    check(release is not None and release.get("version") == args.version,
          f"release {release is not None and release.attrib}")
    check(m.findtext("project_license") and m.findtext("description/p"), "licence, description")
    check(m.findtext("screenshots/screenshot/image", "").startswith("https://"), "screenshot")

    # The manual page: renders without warnings, names this version and every variable the
    # program reads.
    man = os.path.join(root, "usr/share/man/man1/korvane.1.gz")
    with gzip.open(man, "rt", encoding="utf-8") as f:
        page = f.read()
    check(re.search(rf'^\.TH KORVANE 1 .*"Korvane {re.escape(args.version)}"', page, re.M),
          "the manual page's header does not name this version")
    r = run(["groff", "-man", "-Tutf8", "-ww", "-z"], input=page)
    check(r.returncode == 0 and not r.stderr, f"groff: {r.stderr}")
    environment = page.split(".SH ENVIRONMENT", 1)[-1].split(".SH ", 1)[0]
    documented = set(re.findall(r"KORVANE_[A-Z0-9_]+", environment.replace("\\", "")))
    missing = source_environment(args.source) - documented
    check(not missing, f"variables the manual page does not describe: {sorted(missing)}")

    with open(os.path.join(root, "usr/share/doc/korvane/copyright"), encoding="utf-8") as f:
        check("SIL OPEN FONT LICENSE" in f.read(), "the embedded font's licence is missing")
    with gzip.open(os.path.join(root, "usr/share/doc/korvane/changelog.gz"), "rt") as f:
        check(f.readline().startswith(f"korvane ({args.version}) "), "changelog version")


def lintian(args):
    deb = the_deb(args.dir)
    started = time.monotonic()
    r = run(["lintian", "--fail-on", "error", "--display-info", "--no-tag-display-limit", deb])
    took = time.monotonic() - started
    tags = [line for line in r.stdout.splitlines() if re.match(r"^[EWIPX]: ", line)]
    for line in tags:
        print(line)
    print(f"lintian: {len(tags)} tags in {took:.1f} s")
    errors = [line for line in tags if line.startswith("E: ")]
    check(not errors, f"lintian errors: {errors}")
    check(r.returncode == 0, f"lintian exited with {r.returncode}: {r.stderr}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    sub = ap.add_subparsers(dest="step", required=True)
    b = sub.add_parser("build")
    b.add_argument("--cpack", required=True)
    b.add_argument("--config", required=True)
    c = sub.add_parser("contents")
    c.add_argument("--version", required=True)
    c.add_argument("--source", required=True)
    sub.add_parser("lintian")
    args = ap.parse_args()
    try:
        {"build": build, "contents": contents, "lintian": lintian}[args.step](args)
    except Failure as e:
        print("FAILED:", e)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
