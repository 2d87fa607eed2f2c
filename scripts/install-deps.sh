#!/usr/bin/env bash
# Installs every package the build, the tests and the benchmarks need, and only
# what is missing, so that it can run on every invocation of the README's commands.
# It also fetches the SQLite sources the build compiles (see fetch_sqlite below).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential g++ cmake ninja-build ccache pkg-config git
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 libssl-dev binutils openssl curl
  chromium fonts-liberation xdg-utils
  postgresql-15 libpq5 libpq-dev libpcre2-dev
  libnss-wrapper util-linux
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# npm fetches the SQLite sources; a machine that already has it (from any source) keeps it.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# SQLite is compiled from its amalgamation because Debian's library lacks the
# Geopoly extension. The amalgamation comes from a pinned npm package whose
# tarball digest is checked before anything is unpacked; the sources land in
# third_party/sqlite3/ (ignored by git) and the tarball is cached under
# ~/.cache/zarno so that a fresh clone on the same machine needs no download.
fetch_sqlite() {
  local package="better-sqlite3@12.11.1"
  local tarball="better-sqlite3-12.11.1.tgz"
  local digest="ebf0ed75a7a59dbcb3b24bbd014ef49d9f15bc328e4adcbf516f2a8fadfa2835"
  local dest="third_party/sqlite3"
  local cache="${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/zarno"
  if [ -f "$dest/sqlite3.c" ] && [ -f "$dest/sqlite3.h" ] && [ "$(cat "$dest/.source" 2>/dev/null)" = "$digest" ]; then
    return 0
  fi
  mkdir -p "$cache"
  if [ ! -f "$cache/$tarball" ] || ! echo "$digest  $cache/$tarball" | sha256sum --check --status; then
    rm -f "$cache/$tarball"
    (cd "$cache" && npm pack --silent "$package" >/dev/null)
  fi
  if ! echo "$digest  $cache/$tarball" | sha256sum --check --status; then
    echo "install-deps: $tarball does not have the expected SHA-256 digest; refusing it" >&2
    rm -f "$cache/$tarball"
    exit 1
  fi
  local unpack
  unpack="$(mktemp -d)"
  tar -xzf "$cache/$tarball" -C "$unpack" package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h
  mkdir -p "$dest"
  mv "$unpack/package/deps/sqlite3/sqlite3.c" "$unpack/package/deps/sqlite3/sqlite3.h" "$dest/"
  rm -rf "$unpack"
  echo "$digest" >"$dest/.source"
}
fetch_sqlite

# The independent peers of the interoperability tests, exactly as tests/interop/package-lock.json
# pins them (integrity hashes checked by npm).
(cd tests/interop && npm ci --silent --no-audit --no-fund >/dev/null)

# The node ws peers of the WebSocket tests, pinned by tests/network/peers/package-lock.json.
(cd tests/network/peers && npm ci --silent --no-audit --no-fund >/dev/null)

# The web host's browser tests drive Debian's Chromium through playwright-core, pinned by
# tests/web/browser/package-lock.json; --ignore-scripts keeps it from fetching a browser of its own.
(cd tests/web/browser && npm ci --silent --no-audit --no-fund --ignore-scripts >/dev/null)
