#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/; only they and the layers they link) with clang 19 and runs
# each for SECONDS on its corpus (default 30: the smoke test scripts/test.sh runs; give more for
# a real search):
#   scripts/fuzz.sh            30 s each
#   scripts/fuzz.sh 3600       an hour each
#   scripts/fuzz.sh 600 settings   one target
# New inputs go to build/fuzz/corpus/<target>; the seeds in fuzz/corpus stay as committed. Inputs
# may be up to 1 MiB, so that the decoders' element and value limits (100,000 records of two
# bytes and more) are within reach.
# Exits non-zero when a target finds a failing input (left in build/fuzz/findings) or does not
# run to its end; the target's whole output is in build/fuzz/logs/<target>.log.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then targets=(hub_message rest_body settings a2s_reply); fi
# A build folder configured for an earlier compiler of the preset starts afresh.
if ! grep -qsx 'CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-19' build/fuzz/CMakeCache.txt; then
  rm -rf build/fuzz/CMakeCache.txt build/fuzz/CMakeFiles
  cmake --preset fuzz >/dev/null
fi
cmake --build --preset fuzz --target "${targets[@]/#/fuzz_}" -- -j"$(nproc)"
mkdir -p build/fuzz/findings build/fuzz/logs
status=0
for t in "${targets[@]}"; do
  mkdir -p "build/fuzz/corpus/$t"
  log=build/fuzz/logs/$t.log
  rc=0
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "build/fuzz/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len=1048576 -rss_limit_mb=2048 \
    -timeout=10 -artifact_prefix="build/fuzz/findings/$t-" -print_final_stats=1 \
    "build/fuzz/corpus/$t" "fuzz/corpus/$t" >"$log" 2>&1 || rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "fuzz_$t: ${seconds} s, ${execs:-?} inputs run, exit code $rc"
  if ((rc != 0)) || compgen -G "build/fuzz/findings/$t-*" >/dev/null; then
    grep -E "^(==[0-9]+==ERROR|SUMMARY|.*runtime error)" "$log" >&2 || tail -20 "$log" >&2
    echo "fuzz_$t failed; inputs: $(ls build/fuzz/findings/$t-* 2>/dev/null || echo none)" >&2
    status=1
  fi
done
exit $status
