#!/bin/sh
# Regenerates the type classes and their JSON writers into a temporary tree and fails on any difference
# from the committed output. With the standard's schema files installed (scripts/setup.sh; schema.py
# says where) it also regenerates the StatusCode texts and holds the catalogue against the
# standard; with DZ_REQUIRE_PEERS=1 (CI) missing schema files are a failure.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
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
if "$py" "$here/schema.py" missing >"$tmp/missing"; then
  status="--status-csv $("$py" "$here/schema.py" status-csv)"
  files="$files module/base/opcua_status_texts.cpp"
else
  echo "note: schema files not installed (scripts/setup.sh); StatusCode texts and catalogue not checked:"
  cat "$tmp/missing"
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
if [ $schema_missing = 0 ]; then
  "$py" "$here/check_catalogue.py" || fail=1
elif [ "${DZ_REQUIRE_PEERS:-}" = 1 ]; then
  echo "DZ_REQUIRE_PEERS=1 requires the schema files (run scripts/setup.sh)"
  fail=1
fi
[ $fail -eq 0 ] && echo "generated types are up to date"
exit $fail
