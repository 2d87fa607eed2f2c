#!/usr/bin/env bash
# Configures and builds one configuration: release (what users run and the
# benchmarks measure), check (sanitizers, what the tests run under) or tsan
# (ThreadSanitizer, only the tests labelled "concurrency" and what they link). Targets named
# after the configuration are built instead of everything:
#   scripts/build.sh [release|check|tsan] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
config="${1:-release}"
shift $(( $# > 0 ? 1 : 0 ))
case "$config" in
  release) build_type=Release ;;
  check) build_type=Check ;;
  tsan) build_type=Tsan ;;
  *) echo "build: unknown configuration '$config' (release, check or tsan)" >&2; exit 2 ;;
esac
jobs="$(nproc)"
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "build/$config" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" "${launcher[@]}" >/dev/null
if [ $# -gt 0 ]; then
  cmake --build "build/$config" -j "$jobs" --target "$@"
elif [ "$config" = tsan ]; then
  cmake --build "build/$config" -j "$jobs" --target zarno_concurrency_tests
else
  cmake --build "build/$config" -j "$jobs"
fi
