#!/usr/bin/env bash
# Installs what is missing, builds, starts the local directory simulator and runs Korvane
# against it. Extra arguments go to the simulator (for example --servers 5000).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh default
bin=build/default

simlog=$(mktemp)
"$bin/tools/sim/korvane-sim" --port 9780 "$@" >"$simlog" 2>&1 &
sim=$!
trap 'kill $sim 2>/dev/null || true; rm -f "$simlog"' EXIT
for _ in $(seq 100); do
  grep -q "korvane-sim listening" "$simlog" && break
  kill -0 $sim 2>/dev/null || { cat "$simlog"; exit 1; }
  sleep 0.1
done
head -n1 "$simlog"
"$bin/src/korvane"
