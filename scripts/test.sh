#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
#   scripts/test.sh              release build in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build (clang) in
#                                build-asan/, which also holds the fuzz targets of scripts/fuzz.sh
# CI (.ci/run) sets DZ_WERROR=ON: warnings are errors; and DZ_REQUIRE_PEERS=1: a test that
# misses a peer or tool fails instead of skipping, and any other skip fails unless the
# README names it under "Documented skips" (scripts/check_skips.py).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
if [ "${1:-}" = "--sanitize" ]; then
  source scripts/sanitize_build.sh
  build=$sanitize_build
  configure_sanitize_build
else
  build=build
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${DZ_WERROR:+-DDZ_WERROR=$DZ_WERROR} >/dev/null
fi
cmake --build "$build" -j "$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:suppressions=$PWD/tests/fuzz/ubsan.supp}
# Most tests against the servers spend their time waiting on a peer's timers, not on a
# processor: twice as many tests as processors keep the processors busy.
ctest --test-dir "$build" --output-on-failure -j "$(( $(nproc) * 2 ))" --output-junit ctest-results.xml
if [ "${DZ_REQUIRE_PEERS:-}" = 1 ]; then
  python3 scripts/check_skips.py "$build/ctest-results.xml" README.md
fi
