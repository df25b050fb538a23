#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12, and nothing that is already there.
# Quiet when everything is present. Safe to run again and again.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # build
  build-essential cmake ninja-build pkg-config ccache clang-format
  # libFuzzer targets (scripts/fuzz.sh): clang 19 compiles libstdc++ 12's <expected>, and its
  # libFuzzer runtime is built on libstdc++ as the rest of the build is
  clang-19 libclang-rt-19-dev
  # back end
  libboost-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libwebp-dev zlib1g-dev ca-certificates
  # window host
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev libx11-xcb-dev libxcb1-dev libxinerama-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth openbox tint2 xdotool x11-utils imagemagick python3 webp
  # a notification service on a private session bus (the seat wait's notification)
  dunst dbus-daemon dbus-bin
  # the desktops of the desktop tests' table (tests/desktop/kvdesktop.py)
  i3-wm icewm
  chromium webkit2gtk-driver
  # the tray as a StatusNotifierItem: xfce4-panel on a private session bus, read with gdbus
  xfwm4 xfce4-panel dbus-daemon libglib2.0-bin
  iproute2 nftables fping
  nodejs
  # Debian package and its checks
  dpkg-dev desktop-file-utils appstream lintian groff-base
)

missing=()
for p in "${packages[@]}"; do
  # nodejs may come from another source than Debian's archive; an installed node is enough.
  if [[ $p == nodejs ]] && command -v node >/dev/null && command -v npm >/dev/null; then continue; fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [[ $(printf '%s\n' "${missing[@]}" | grep -cx nodejs || true) -gt 0 ]]; then missing+=(npm); fi

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

# Front-end test tools, pinned by the lock file. Re-installed only when the lock changes.
if [[ -f package-lock.json ]]; then
  stamp=node_modules/.korvane-lock
  if [[ ! -f $stamp ]] || ! cmp -s package-lock.json "$stamp"; then
    echo "setup: npm ci"
    npm ci --no-audit --no-fund --loglevel=error >/dev/null
    cp package-lock.json "$stamp"
  fi
fi
