#!/usr/bin/env bash
# Runs recursive fib(N) (default 30) on the Zarno interpreter and on lua5.4, the same algorithm
# in both, and prints each best time and the ratio (Zarno time / Lua time; below 1 is faster).
# Each side is launched ROUNDS times (default 3), alternately, each launch timing RUNS runs by
# processor time; the best of all of a side's runs counts, so that a launch that shared its core
# with other work does not decide the ratio.
# Needs lua5.4 (scripts/install-bench-deps.sh) and a release build (made here in build/bench).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
n="${1:-30}"
runs="${2:-3}"
rounds="${3:-3}"
build="${ZARNO_BENCH_BUILD:-$root/build/bench}"

command -v lua5.4 >/dev/null || { echo "fib_vs_lua: lua5.4 is not installed (scripts/install-bench-deps.sh)" >&2; exit 1; }
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target fib_vm >/dev/null

zarno=""
lua=""
for _ in $(seq "$rounds"); do
  zarno+="$("$build/bench/fib_vm" "$n" "$runs")"$'\n'
  lua+="$(lua5.4 "$root/bench/fib.lua" "$n" "$runs")"$'\n'
done
zr="$(awk '/^result/ {print $2; exit}' <<<"$zarno")"
lr="$(awk '/^result/ {print $2; exit}' <<<"$lua")"
if [ "$zr" != "$lr" ] || [ "$(awk '/^result/ {print $2}' <<<"$zarno$lua" | sort -u | wc -l)" != 1 ]; then
  echo "fib_vs_lua: results differ: zarno $zr, lua $lr" >&2
  exit 1
fi
best='/^seconds/ { if (best == "" || $2 < best) best = $2 } END { print best }'
zs="$(awk "$best" <<<"$zarno")"
ls="$(awk "$best" <<<"$lua")"
echo "fib($n) = $zr"
echo "zarno  ${zs}s"
echo "lua5.4 ${ls}s"
awk -v z="$zs" -v l="$ls" 'BEGIN { printf "ratio  %.2f (zarno / lua)\n", z / l }'
