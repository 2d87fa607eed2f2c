#!/usr/bin/env bash
# Installs what is missing, builds the check configuration and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh check
cd build/check
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
ctest --output-on-failure -j "$(nproc)" --timeout 300

# The threaded tests again under ThreadSanitizer. g++ 12's TSan runtime aborts on the
# high-entropy address layouts of newer kernels, so the run goes without address randomisation.
cd ../..
bash scripts/build.sh tsan
cd build/tsan
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:${TSAN_OPTIONS:-}"
setarch x86_64 -R ctest -L concurrency --output-on-failure -j "$(nproc)" --timeout 600
