#!/usr/bin/env bash
# Writes pubsub-loopback.uabin, the PubSub configuration file of the default project, from
# its readable description pubsub-loopback.json (format: tests/pubsub/data/configs/README.md).
# Run it after changing the description: the test
# DefaultProjectConfiguration.FileIsItsDescriptionEncoded fails while the two differ.
# The encoder is the tests' own (tests/pubsub/config_builder.cpp), built in the given
# build folder (default: build/).
#   projects/make_pubsub_config.sh [build folder]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target make_pubsub_config >/dev/null
"$build/tests/make_pubsub_config" projects/pubsub-loopback.json projects/pubsub-loopback.uabin
