#!/usr/bin/env bash
# The host and the module as `cmake --install` puts them: installed under a fresh prefix
# in the build folder, the host runs the default project without --module, loads the
# installed module (not the build folder's) and finds the OS library through its RPATH.
#   installed_host.sh <cmake> <build folder> <source folder>
set -euo pipefail
cmake=$1 build=$2 src=$3
prefix=$build/installed-host
rm -rf "$prefix"
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
host=$prefix/bin/morlane-host
module=$(find "$prefix" -name DoDeZodEd.mxd)
[ -n "$module" ] || { echo "no DoDeZodEd.mxd under $prefix"; exit 1; }
for f in "$host" "$module"; do
  if ! env -u LD_LIBRARY_PATH ldd "$f" | grep "libmxossys.so => $prefix/" >/dev/null; then
    echo "$f does not find the installed libmxossys.so:"; env -u LD_LIBRARY_PATH ldd "$f"; exit 1
  fi
done
# The module is loaded with dlopen: a per-thread variable of its own must sit in the static
# TLS room (MX_THREAD_WORD), never in a block allocated on a thread's first use.
if readelf -rW "$module" | grep -q 'R_X86_64_DTPMOD64'; then
  echo "$module has a thread-local variable outside the static TLS room:"; readelf -rW "$module" | grep DTP; exit 1
fi
# The default project beside its PubSub configuration file, its boot folder in the prefix.
mkdir -p "$prefix/project"
cp "$src/projects/pubsub-loopback.uabin" "$prefix/project/"
sed "s#\"bootProjectPath\": \"[^\"]*\"#\"bootProjectPath\": \"$prefix/boot\"#" "$src/projects/default.json" \
  >"$prefix/project/default.json"
rc=0
out=$(cd "$prefix" && env -u LD_LIBRARY_PATH "$host" --cycles 20 project/default.json 2>&1) || rc=$?
echo "$out"
[ $rc -eq 0 ] || { echo "installed host failed ($rc)"; exit 1; }
grep -qF "module $module loaded" <<<"$out" || { echo "the installed host did not load $module"; exit 1; }
grep -qF "0 blocks live after unload" <<<"$out" || { echo "blocks left live"; exit 1; }
