#!/usr/bin/env bash
# Builds every fuzz target with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a bounded time on its corpus.
#   scripts/fuzz.sh [seconds per target, default 30] [target name ...]
# The targets live in the sanitizer build (scripts/sanitize_build.sh), shared with
# `scripts/test.sh --sanitize`. New inputs that raise coverage are kept in
# build-asan/corpus/<name>/; a crash leaves its input in build-asan/findings/ and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true

bash scripts/setup.sh
source scripts/sanitize_build.sh
build=$sanitize_build
configure_sanitize_build
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in tests/fuzz/*.cpp; do targets+=("$(basename "${f%.cpp}")"); done
fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:suppressions=$PWD/tests/fuzz/ubsan.supp}
mkdir -p "$build/findings"
# One target per core at a time: each has its own corpus folder, log, findings prefix
# and result file.
fuzz_one() {
  local t=$1 work="$build/corpus/$1" seeds=tests/fuzz/corpus/$1 rc=0
  mkdir -p "$work"
  [ -d "$seeds" ] || seeds=""
  "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -timeout=10 \
    -artifact_prefix="$build/findings/$t-" -print_final_stats=0 "$work" $seeds >"$build/fuzz_$t.log" 2>&1 || rc=$?
  echo "$rc" >"$build/fuzz_$t.rc"
}
jobs=$(nproc)
for t in "${targets[@]}"; do
  rm -f "$build/fuzz_$t.rc"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  echo "== fuzz_$t for ${seconds}s"
  fuzz_one "$t" &
done
wait
failed=0
for t in "${targets[@]}"; do
  if [ "$(cat "$build/fuzz_$t.rc" 2>/dev/null)" != 0 ]; then
    echo "fuzz_$t FAILED:"; tail -n 40 "$build/fuzz_$t.log"; failed=1
  fi
done
exit $failed
