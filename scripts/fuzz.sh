#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang 16 and runs each for SECONDS (default 30, the
# smoke test the test run does; give more for a real search):
#   scripts/fuzz.sh            30 s each
#   scripts/fuzz.sh 3600       an hour each
# New inputs go to build/fuzz/corpus/<target>; the seeds in fuzz/corpus stay as committed.
# Exits non-zero when a target finds a crash (its input is left in build/fuzz/findings).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
targets=(hub_message rest_body)
if [[ ! -f build/fuzz/build.ninja ]]; then
  cmake --preset fuzz >/dev/null
fi
cmake --build --preset fuzz --target "${targets[@]/#/fuzz_}" -- -j"$(nproc)"
mkdir -p build/fuzz/findings
for t in "${targets[@]}"; do
  mkdir -p "build/fuzz/corpus/$t"
  echo "fuzz_$t: ${seconds} s"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "build/fuzz/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 \
    -artifact_prefix="build/fuzz/findings/$t-" -print_final_stats=1 \
    "build/fuzz/corpus/$t" "fuzz/corpus/$t" 2>&1 | grep -E "^(#[0-9]+ +DONE|stat::number_of_executed_units|==[0-9]+==ERROR|SUMMARY)" || true
  if compgen -G "build/fuzz/findings/$t-*" >/dev/null; then
    echo "fuzz_$t found a failing input: $(ls build/fuzz/findings/$t-*)" >&2
    exit 1
  fi
done
