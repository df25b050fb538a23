#!/usr/bin/env bash
# Installs what is missing, builds, starts the local directory simulator and runs Korvane
# against it. Extra arguments go to the simulator (for example --servers 5000).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh default
bin=build/default

simlog=$(mktemp)
"$bin/tools/sim/korvane-sim" --port 0 "$@" >"$simlog" 2>&1 &
sim=$!
trap 'kill $sim 2>/dev/null || true; rm -f "$simlog"' EXIT
for _ in $(seq 100); do
  grep -q "korvane-sim listening" "$simlog" && break
  kill -0 $sim 2>/dev/null || { cat "$simlog"; exit 1; }
  sleep 0.1
done
origin=http://$(grep -o '127\.0\.0\.1:[0-9]*' "$simlog" | head -n1)
echo "directory simulator on $origin"
export KORVANE_API_BASE=$origin KORVANE_HUB_URL=$origin

if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  echo "No display here (DISPLAY is not set). Korvane is a desktop program: it now runs on a"
  echo "virtual display instead, and its picture is saved to artifacts/korvane.png every 10 s."
  echo "Press Ctrl+C to end it."
  mkdir -p artifacts
  python3 scripts/run_virtual_display.py "$bin/src/korvane" artifacts/korvane.png
else
  "$bin/src/korvane"
fi
