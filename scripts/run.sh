#!/usr/bin/env bash
# Installs what is missing, builds the module and the host program, and runs the
# module's main job: the host loads DoDeZodEd.mxd, creates the objects of a project
# (default: projects/default.json) and drives its tasks.
#   scripts/run.sh [project.json] [host options]     (see: build/host/morlane-host --help)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target morlane-host DoDeZodEd
project=projects/default.json
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then project=$1; shift; fi
exec build/host/morlane-host --module build/DoDeZodEd.mxd "$project" "$@"
