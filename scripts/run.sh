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
if [ "$project" = projects/default.json ]; then
  # The default project's own client devices talk to the node-opcua test server on
  # 127.0.0.1. It reads its stdin from a pipe that this script (and then the host)
  # holds open, so it ends with the host.
  run=build/run-test-server
  rm -rf "$run" && mkdir -p "$run"
  # Files the project names relative to itself go beside the copy made below.
  cp projects/pubsub-loopback.uabin "$run/"
  mkfifo "$run/in"
  node tools/node/test_server/test_server.js --port 0 --pki "$run/pki" <"$run/in" >"$run/out" 2>"$run/log" &
  exec 3>"$run/in"
  port=
  for _ in $(seq 600); do
    port=$(sed -n 's/^LISTENING \([0-9]*\)$/\1/p' "$run/out")
    [ -n "$port" ] && break
    sleep 0.1
  done
  if [ -z "$port" ]; then echo "node-opcua test server did not start (see $run/log)" >&2; exit 1; fi
  echo "node-opcua test server listening on 127.0.0.1:$port"
  sed -e "s#opc.tcp://127.0.0.1:48400/#opc.tcp://127.0.0.1:$port/#" \
      -e "s#\"bootProjectPath\": \"[^\"]*\"#\"bootProjectPath\": \"$PWD/$run/bootprj\"#" \
      projects/default.json >"$run/default.json"
  project=$run/default.json
  [ $# -eq 0 ] && set -- --cycles 400
fi
exec build/host/morlane-host --module build/DoDeZodEd.mxd "$project" "$@"
