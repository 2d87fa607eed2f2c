#!/usr/bin/env bash
# Runs recursive fib(N) (default 30) on the Zarno interpreter and on lua5.4, the same algorithm
# in both, and prints each best time and the ratio (Zarno time / Lua time; below 1 is faster).
# Each round (ROUNDS, default 5) launches both sides one after the other on the same processor
# (pinned when taskset is there, each round on the next processor), each launch timing RUNS runs
# by processor time. On a shared machine one processor can be slower than another for a while,
# so the ratio is the median of the rounds' ratios, each from two launches that met the same
# conditions; the best time of each side over all rounds is printed too.
# Needs lua5.4 (scripts/install-bench-deps.sh) and a release build (made here in build/bench).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
n="${1:-30}"
runs="${2:-3}"
rounds="${3:-5}"
build="${ZARNO_BENCH_BUILD:-$root/build/bench}"

command -v lua5.4 >/dev/null || { echo "fib_vs_lua: lua5.4 is not installed (scripts/install-bench-deps.sh)" >&2; exit 1; }
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target fib_vm >/dev/null

zarno=""
lua=""
ratios=""
cpus="$(nproc 2>/dev/null || echo 1)"
for round in $(seq "$rounds"); do
  pin=()
  if command -v taskset >/dev/null; then
    pin=(taskset -c "$(( (round - 1) % cpus ))")
  fi
  z="$("${pin[@]}" "$build/bench/fib_vm" "$n" "$runs")"
  l="$("${pin[@]}" lua5.4 "$root/bench/fib.lua" "$n" "$runs")"
  zarno+="$z"$'\n'
  lua+="$l"$'\n'
  ratios+="$(awk -v z="$(awk '/^seconds/ {print $2}' <<<"$z")" \
                 -v l="$(awk '/^seconds/ {print $2}' <<<"$l")" 'BEGIN { printf "%.4f", z / l }')"$'\n'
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
median="$(sort -n <<<"${ratios%$'\n'}" | awk '{ r[NR] = $1 } END { print (NR % 2) ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2 }')"
echo "rounds $(tr '\n' ' ' <<<"${ratios%$'\n'}")"
awk -v r="$median" 'BEGIN { printf "ratio  %.2f (zarno / lua, median of the rounds)\n", r }'
