#!/usr/bin/env bash
# Builds and runs the side-by-side comparison of our binary codec with open62541 1.4
# (decode + free and encode of four messages, batches of 1 and 32, glibc's default
# malloc) and prints both codecs' figures and their ratios.
#   scripts/codec_compare.sh [milliseconds per round, default 40]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j4 --target bench_codec_compare
exec build/bench/bench_codec_compare "${1:-40}"
