#!/bin/sh
# Regenerates the type classes and their JSON writers into a temporary tree and fails on any difference
# from the committed output. With the OPC UA schema folder present (OPCUA_SCHEMA_DIR,
# default: the shared folder beside the repository) it also regenerates the StatusCode texts and
# holds the catalogue against the standard nodeset; with DZ_REQUIRE_PEERS=1 (CI) a missing
# schema folder is a failure.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
schema=${OPCUA_SCHEMA_DIR:-$repo/../shared/opcua-schema}
py=${PYTHON:-python3}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

files="opcua/types/generated/opcua_structures.h opcua/types/generated/opcua_arrays.cpp
opcua/types/generated/opcua_factory_table.cpp tests/types/structures_gen_fill.h tests/types/structures_gen_fill.cpp"
i=0
while [ $i -lt 8 ]; do
  files="$files opcua/types/generated/opcua_structures_$i.cpp"
  i=$((i + 1))
done

status=""
schema_missing=0
if [ -f "$schema/StatusCode-1.05.02.csv" ]; then
  status="--status-csv $schema/StatusCode-1.05.02.csv"
  files="$files module/base/opcua_status_texts.cpp"
else
  echo "note: $schema not found; StatusCode texts and catalogue not checked"
  schema_missing=1
fi
# shellcheck disable=SC2086
"$py" "$here/gen_types.py" --root "$tmp" $status
"$py" "$here/gen_json.py" --root "$tmp"
for f in "$tmp"/opcua/json/generated/*; do
  files="$files opcua/json/generated/$(basename "$f")"
done

fail=0
for f in $files; do
  if ! cmp -s "$tmp/$f" "$repo/$f"; then
    echo "differs from the generator's output: $f"
    fail=1
  fi
done
# Nothing in generated/ that the generator does not make.
for f in "$repo"/opcua/types/generated/*; do
  rel=opcua/types/generated/$(basename "$f")
  [ -f "$tmp/$rel" ] || { echo "not made by the generator: $rel"; fail=1; }
done
for f in "$repo"/opcua/json/generated/*; do
  rel=opcua/json/generated/$(basename "$f")
  [ -f "$tmp/$rel" ] || { echo "not made by the generator: $rel"; fail=1; }
done
if [ -f "$schema/Opc.Ua.NodeSet2.Services.xml" ]; then
  "$py" "$here/check_catalogue.py" --nodeset "$schema/Opc.Ua.NodeSet2.Services.xml" || fail=1
fi
if [ $schema_missing = 1 ] && [ "${DZ_REQUIRE_PEERS:-}" = 1 ]; then
  echo "DZ_REQUIRE_PEERS=1 requires the schema folder (set OPCUA_SCHEMA_DIR)"
  fail=1
fi
[ $fail -eq 0 ] && echo "generated types are up to date"
exit $fail
