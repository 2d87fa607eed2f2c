#!/usr/bin/env bash
# Installs what the benchmarks compare against (not needed to build or test the product):
# lua5.4 for bench/fib_vs_lua.sh.
set -euo pipefail
if ! command -v lua5.4 >/dev/null; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-bench-deps: lua5.4 is missing (run as root to install it)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends lua5.4 >/dev/null
fi
