#!/usr/bin/env bash
# Remakes docs/screenshots/ of the latency limit, latency history, quick join and seat wait from
# the real program: runs the desktop cases of test_players.py (each saves what it shows as
# players-<name>.png) and copies their pictures over.
#
#   tests/desktop/players_screenshots.sh [BUILD_DIR]      (default build/default, built)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/default}
shots=$build/artifacts/desktop
rm -f "$shots"/players-*.png
ctest --test-dir "$build" -R '^desktop_players_' --output-on-failure
mkdir -p "$root/docs/screenshots"
for f in "$shots"/players-*.png; do
  name=$(basename "$f" .png)
  name=${name#players-}
  [[ $name == *-failed ]] && continue
  cp "$f" "$root/docs/screenshots/$name.png"
  echo "docs/screenshots/$name.png"
done
