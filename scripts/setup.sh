#!/usr/bin/env bash
# Installs everything the build, the tests and the host program need, from Debian
# packages (and node-opcua from npm for the test peer). Safe to run again: it only
# installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

need_pkgs=(build-essential cmake ninja-build pkg-config python3 git
           libgtest-dev libgmock-dev libbenchmark-dev rapidjson-dev
           mosquitto mosquitto-clients libmosquitto-dev openssl python3-cryptography
           clang libclang-rt-14-dev)

missing=()
for p in "${need_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

mbedtls_ok() {
  local v
  v=$(dpkg-query -W -f='${Version}' libmbedtls-dev 2>/dev/null || true)
  [ -n "$v" ] && dpkg --compare-versions "$v" ge 3.6
}
# open62541 1.4 is a test peer only (PubSub interoperability, codec comparison);
# the module never links it. Its tools package carries the standard's services nodeset
# and StatusCode table of release 1.05.02, which the generated-code check reads.
open62541_ok() {
  local p
  for p in libopen62541-1.4-dev libopen62541-1.4-tools; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || return 1
  done
}

apt_updated=0
apt_update() { if [ $apt_updated = 0 ]; then $SUDO apt-get update -qq; apt_updated=1; fi; }

# mbedTLS 3.6 and open62541 1.4 are in the next stable release. On Debian 12 we add
# that release as a second source, pinned low so that only what we ask for by name
# comes from it.
if ! mbedtls_ok || ! open62541_ok; then
  . /etc/os-release
  if [ "${VERSION_CODENAME:-}" = "bookworm" ]; then
    # The archive address of the machine's own Debian source (deb822 or one-line form).
    mirror=$( { sed -n 's/^URIs:[[:space:]]*//p' /etc/apt/sources.list.d/*.sources 2>/dev/null | tr ' ' '\n'
                sed -n 's/^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]\+\).*/\2/p' /etc/apt/sources.list 2>/dev/null
              } | grep -v -e security -e '^$' | grep '/debian/\?$' | head -n1 || true)
    mirror=${mirror:-http://deb.debian.org/debian}
    if ! grep -qs "^URIs: ${mirror%/}$" /etc/apt/sources.list.d/trixie-mbedtls.sources; then
      $SUDO tee /etc/apt/sources.list.d/trixie-mbedtls.sources >/dev/null <<SRC
Types: deb
URIs: ${mirror%/}
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
      $SUDO tee /etc/apt/preferences.d/trixie-mbedtls >/dev/null <<PIN
Package: *
Pin: release n=trixie
Pin-Priority: 100
PIN
      apt_updated=0
    fi
    apt_update
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q -t trixie libmbedtls-dev libopen62541-1.4-dev \
      libopen62541-1.4-tools
  else
    missing+=(libmbedtls-dev libopen62541-1.4-dev libopen62541-1.4-tools)
  fi
fi

# Node.js: the machine image ships its own (20.x); fall back to Debian's when there is none.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  apt_update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Test peer for the type-system oracle and the own client: node-opcua, pinned by the lock file.
if [ -f tools/node/package-lock.json ] && [ ! -d tools/node/node_modules/node-opcua ]; then
  (cd tools/node && npm ci --no-audit --no-fund --loglevel=error)
fi

# The standard's nodeset and binary schema of release 1.05.03 for the generated-code check,
# pinned by their own lock file.
if [ ! -d tools/typegen/schema/node_modules/node-opcua-nodesets ]; then
  (cd tools/typegen/schema && npm ci --no-audit --no-fund --loglevel=error)
fi
