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
  # Everything of the last run goes but the demo's key file: the secured group keeps its
  # keys from run to run, so a peer set up with them (README) takes every run.
  mkdir -p "$run"
  find "$run" -mindepth 1 -maxdepth 1 ! -name demo-sg.key -exec rm -rf {} +
  # The boot project folder outlives a run: the devices' persistent data and retained
  # state saved when this run ends come back in the next (Demo.Spare counts the starts).
  bootprj=build/run-bootprj
  mkdir -p "$bootprj"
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
  # The PubSub device's JSON publisher talks to a mosquitto broker of its own on a
  # free loopback port; a mosquitto_sub shows what arrives on the demo's topics.
  # Both end with this script.
  mqtt_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest file %s\n' \
    "$mqtt_port" "$PWD/$run/mosquitto.log" >"$run/mosquitto.conf"
  mosquitto -c "$run/mosquitto.conf" >/dev/null 2>&1 &
  mqtt_pids=$!
  trap 'kill $mqtt_pids 2>/dev/null || true' EXIT
  for _ in $(seq 100); do
    (exec 4<>"/dev/tcp/127.0.0.1/$mqtt_port") 2>/dev/null && break
    sleep 0.05
  done
  echo "mosquitto broker listening on 127.0.0.1:$mqtt_port"
  mosquitto_sub -h 127.0.0.1 -p "$mqtt_port" -v -C 5 -W 60 -t 'morlane/demo/json/#' -t 'opcua/json/#' \
    2>&1 | sed -u 's/^/mosquitto_sub: /' &
  mqtt_pids="$mqtt_pids $!"
  sleep 0.2
  sed -e "s#opc.tcp://127.0.0.1:48400/#opc.tcp://127.0.0.1:$port/#" \
      -e "s#\"bootProjectPath\": \"[^\"]*\"#\"bootProjectPath\": \"$PWD/$bootprj\"#" \
      -e "s#\"u16\": 1883\$#\"u16\": $mqtt_port#" \
      projects/default.json >"$run/default.json"
  project=$run/default.json
  [ $# -eq 0 ] && set -- --cycles 400
  # Line by line, so that the lines of mosquitto_sub fall between whole lines.
  stdbuf -oL build/host/morlane-host --module build/DoDeZodEd.mxd "$project" "$@"
  exit
fi
exec build/host/morlane-host --module build/DoDeZodEd.mxd "$project" "$@"
