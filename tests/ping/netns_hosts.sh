#!/usr/bin/env bash
# Test hosts with real latency for a demo of Korvane's latency column.
#
#   tests/ping/netns_hosts.sh up [--hosts N] [--file PATH] [--isolated]
#   tests/ping/netns_hosts.sh exec COMMAND [ARG...]     (with --isolated only)
#   tests/ping/netns_hosts.sh status
#   tests/ping/netns_hosts.sh down
#
# `up` starts N hosts (default 60) in network namespaces: each a 10.202.x.y address whose echo
# requests and TCP connects to port 27015 take 10-150 ms (the delay is held by a delay line in
# the helper process, bench/ping_hosts, so it is real packet latency); two in ten answer only on
# TCP (the ICMP fallback case), one in ten is dead. It writes their "host:port" addresses, one a
# line, to PATH (default /run/korvane-netns-demo/addresses.txt) and a description of each host to
# PATH.hosts. Hand the file to the simulator, which gives the addresses to the first servers of
# its world:
#
#   sudo tests/ping/netns_hosts.sh up
#   build/default/tools/sim/korvane-sim --address-file /run/korvane-netns-demo/addresses.txt &
#   sudo -E build/default/korvane        # as root: raw ICMP sockets; else only TCP answers
#   sudo tests/ping/netns_hosts.sh down
#
# By default the hosts are routed from this machine's own namespace while they are up: the
# helper adds an interface kvdemo0 with 10.201.0.1 and routes to 10.202.0.0/16 and
# 2001:db8:202::/64 through it. These vanish when the helper stops (`down`, or if it dies).
# With --isolated nothing is added here: the hosts are reachable only from a client namespace,
# and the simulator and Korvane run inside it through `exec`:
#
#   sudo tests/ping/netns_hosts.sh up --isolated
#   sudo tests/ping/netns_hosts.sh exec build/default/tools/sim/korvane-sim --address-file ... &
#   sudo -E tests/ping/netns_hosts.sh exec build/default/korvane
#
# Needs root (network namespaces, TUN devices), iproute2 and nftables. The helper is found at
# $KORVANE_PING_HOSTS, else in build/ping, build/default or build/*/bench. Namespaces are named
# kvdemo-<pid>-...; `down` also removes those left by a helper that was killed.
set -euo pipefail

state=/run/korvane-netns-demo
pidfile=$state/helper.pid

die() { echo "netns_hosts: $*" >&2; exit 1; }

find_helper() {
  if [[ -n ${KORVANE_PING_HOSTS:-} ]]; then echo "$KORVANE_PING_HOSTS"; return; fi
  local root; root=$(cd "$(dirname "$0")/../.." && pwd)
  local c
  for c in "$root"/build/ping/bench/ping_hosts "$root"/build/default/bench/ping_hosts \
           "$root"/build/*/bench/ping_hosts; do
    if [[ -x $c ]]; then echo "$c"; return; fi
  done
  die "bench/ping_hosts is not built (ninja -C build/<dir> ping_hosts), or set KORVANE_PING_HOSTS"
}

helper_running() { [[ -f $pidfile ]] && kill -0 "$(cat "$pidfile")" 2>/dev/null; }

# Namespaces of helpers that are gone.
remove_stale() {
  local ns pid
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep '^kvdemo-' || true); do
    pid=${ns#kvdemo-}; pid=${pid%%-*}
    if ! kill -0 "$pid" 2>/dev/null; then ip netns del "$ns" 2>/dev/null || true; fi
  done
}

cmd_up() {
  local hosts=60 file=$state/addresses.txt isolated=0
  while (($#)); do
    case $1 in
      --hosts) hosts=$2; shift 2 ;;
      --file) file=$2; shift 2 ;;
      --isolated) isolated=1; shift ;;
      *) die "unknown option $1" ;;
    esac
  done
  [[ $(id -u) -eq 0 ]] || die "needs root"
  helper_running && die "already up (pid $(cat "$pidfile")); run down first"
  remove_stale
  mkdir -p "$state"
  local helper; helper=$(find_helper)
  local args=(serve --hosts "$hosts" --address-file "$file")
  ((isolated)) || args+=(--attach)
  rm -f "$file"
  setsid "$helper" "${args[@]}" >"$state/helper.log" 2>&1 </dev/null &
  local pid=$!
  echo "$pid" >"$pidfile"
  # Until the helper is ready, any way out of here takes it down again.
  trap 'kill -TERM "$pid" 2>/dev/null || true; rm -f "$pidfile"' EXIT
  local i
  for ((i = 0; i < 100; i++)); do
    if grep -q '^ready' "$state/helper.log" 2>/dev/null; then break; fi
    kill -0 "$pid" 2>/dev/null || die "helper failed: $(cat "$state/helper.log")"
    sleep 0.1
  done
  grep -q '^ready' "$state/helper.log" || die "helper not ready after 10 s: $(cat "$state/helper.log")"
  trap - EXIT
  sed -n 's/^ready /up: /p' "$state/helper.log"
  echo "addresses: $file ($(wc -l <"$file") hosts; details in $file.hosts)"
}

client_ns() {
  local ns
  ns=$(sed -n 's/^ready .*client namespace \(.*\)$/\1/p' "$state/helper.log" 2>/dev/null)
  [[ -n $ns ]] || die "not up with --isolated"
  echo "$ns"
}

cmd_exec() {
  helper_running || die "not up"
  (($#)) || die "exec needs a command"
  exec ip netns exec "$(client_ns)" "$@"
}

cmd_status() {
  if helper_running; then
    echo "up (helper pid $(cat "$pidfile"))"
    sed -n 's/^ready /  /p' "$state/helper.log"
  else
    echo "down"
  fi
}

cmd_down() {
  if helper_running; then
    local pid; pid=$(cat "$pidfile")
    kill -TERM "$pid"
    local i
    for ((i = 0; i < 50; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$pidfile"
  remove_stale
  echo "down"
}

case ${1:-} in
  up) shift; cmd_up "$@" ;;
  exec) shift; cmd_exec "$@" ;;
  status) cmd_status ;;
  down) cmd_down ;;
  *) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
esac
