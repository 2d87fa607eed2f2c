#!/usr/bin/env bash
# Installs what is missing, builds zarnovm, zarnoc and the examples of the release
# configuration (not its tests) and runs an example module with the host:
# examples/hello.zarno, which the build compiles into build/release/examples/hello.zbc.
# Another module can be named instead:
#   scripts/run.sh [MODULE.zbc] [zarnovm arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh release examples
if [ $# -eq 0 ]; then
  set -- build/release/examples/hello.zbc
fi
exec build/release/zarnovm "$@"
