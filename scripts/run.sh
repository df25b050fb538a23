#!/usr/bin/env bash
# Installs what is missing, builds, starts the local directory simulator and runs Korvane
# against it. Extra arguments go to the simulator (for example --servers 5000).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh default
bin=build/default

# On loopback every latency is below a millisecond, which counts as no measurement. Where the
# machine allows it, the first servers get addresses of test hosts behind a delay line, so the
# list shows real, varied latencies.
netns_up=0
sim_args=()
addresses=$(mktemp)
latency_hosts() {
  if [[ $(id -u) -ne 0 ]]; then
    echo "Latencies: every row shows \"—\" (loopback answers too fast to count); run as root for test hosts with real delays."
    return 1
  fi
  if ! command -v ip >/dev/null || ! command -v nft >/dev/null; then
    echo "Latencies: every row shows \"—\" (loopback answers too fast to count); test hosts need iproute2 and nftables."
    return 1
  fi
  local out
  if ! out=$(tests/ping/netns_hosts.sh up --file "$addresses" 2>&1); then
    echo "Latencies: every row shows \"—\" (loopback answers too fast to count); no test hosts: ${out##*netns_hosts: }"
    return 1
  fi
  echo "Latencies: $(wc -l <"$addresses") servers behind test hosts with 10-150 ms of delay."
}
if latency_hosts; then
  netns_up=1
  sim_args+=(--address-file "$addresses")
fi

simlog=$(mktemp)
"$bin/tools/sim/korvane-sim" --port 0 "${sim_args[@]}" "$@" >"$simlog" 2>&1 &
sim=$!
cleanup() {
  kill $sim 2>/dev/null || true
  ((netns_up)) && tests/ping/netns_hosts.sh down >/dev/null 2>&1 || true
  rm -f "$simlog" "$addresses" "$addresses.hosts"
}
trap cleanup EXIT
for _ in $(seq 100); do
  grep -q "korvane-sim listening" "$simlog" && break
  kill -0 $sim 2>/dev/null || { cat "$simlog"; exit 1; }
  sleep 0.1
done
origin=http://$(grep -o '127\.0\.0\.1:[0-9]*' "$simlog" | head -n1)
echo "directory simulator on $origin"
# The simulator also answers the location question, on its own port.
export KORVANE_API_BASE=$origin KORVANE_HUB_URL=$origin KORVANE_GEO_ORIGIN=$origin

if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  echo "No display here (DISPLAY is not set). Korvane is a desktop program: it now runs on a"
  echo "virtual display instead, and its picture is saved to artifacts/korvane.png every 10 s."
  echo "Press Ctrl+C to end it."
  mkdir -p artifacts
  python3 scripts/run_virtual_display.py "$bin/src/korvane" artifacts/korvane.png
else
  "$bin/src/korvane"
fi
