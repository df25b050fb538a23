#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite. Exits non-zero on any failure.
#   scripts/test.sh            the normal build
#   scripts/test.sh asan       under AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/test.sh tsan       under ThreadSanitizer
# The normal run ends with the fuzz smoke test: each libFuzzer target 30 s on its corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
scripts/setup.sh

# The C++ sources stay as clang-format writes them (fix with: clang-format -i <file>).
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
# Layers reach each other only through the include folders the build gives them; a path that
# climbs out of its folder would walk around that.
if git grep -n '#include "\.\./' -- src; then
  echo "includes across layers go through the layer's include folder, not a relative path" >&2
  exit 1
fi
scripts/build.sh "$preset"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
ctest --preset "$preset" -j"$(nproc)" --timeout 600
if [[ $preset == default ]]; then
  scripts/fuzz.sh 30
fi
