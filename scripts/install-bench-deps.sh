#!/usr/bin/env bash
# Installs what the benchmarks compare against (not needed to build or test the product):
# lua5.4 and luajit (run as `luajit -joff`, its interpreter) from Debian's packages, for
# bench/run and bench/fib_vs_lua.sh, GNU time (bench/run reads peak memory from it), curl
# (the reference client of bench/http_get), wrk (bench/backend_load.sh drives the backend
# service and its peers with it) and valgrind (bench/callgrind_counts and bench/hot_text read
# callgrind's counts). Python 3 is expected to be present already.
set -euo pipefail
missing=()
command -v lua5.4 >/dev/null || missing+=(lua5.4)
command -v luajit >/dev/null || missing+=(luajit)
[ -x /usr/bin/time ] || missing+=(time)
command -v curl >/dev/null || missing+=(curl)
command -v wrk >/dev/null || missing+=(wrk)
command -v valgrind >/dev/null || missing+=(valgrind)
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "install-bench-deps: missing ${missing[*]} (run as root to install)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
