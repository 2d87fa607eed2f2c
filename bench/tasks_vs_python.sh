#!/usr/bin/env bash
# Tasks per second (start and AWAIT of an empty ASYNC routine) and CHANNEL messages per second
# between two tasks on zarnovm, against python3's ThreadPoolExecutor and queue.Queue, in one run.
# Each program runs once with COUNT operations and once with none; the rate is COUNT divided by
# the difference, so start-up cancels out. Needs a release build (made here in build/bench).
#     bench/tasks_vs_python.sh [COUNT]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
count="${1:-20000}"
build="${ZARNO_BENCH_BUILD:-$root/build/bench}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target zarnovm zarnoc >/dev/null

seconds() {  # wall seconds of the command line given
  local start end
  start="$(date +%s.%N)"
  "$@" >/dev/null
  end="$(date +%s.%N)"
  python3 -c "print($end - $start)"
}

zarno_program() {  # name count -> compiled module path
  sed "s/COUNT/$2/g" "$root/bench/tasks/$1.zarno" >"$work/$1_$2.zarno"
  "$build/zarnoc" -o "$work/$1_$2.zbc" "$work/$1_$2.zarno"
  echo "$work/$1_$2.zbc"
}

printf '%-10s %16s %16s\n' benchmark "zarnovm /s" "python3 /s"
for bench in await_empty channel; do
  full="$(zarno_program "$bench" "$count")"
  none="$(zarno_program "$bench" 0)"
  z="$(python3 -c "print($count / ($(seconds "$build/zarnovm" "$full") - $(seconds "$build/zarnovm" "$none")))")"
  kind="${bench%_empty}"
  p="$(python3 -c "print($count / ($(seconds python3 "$root/bench/tasks/tasks.py" "$kind" "$count") - $(seconds python3 "$root/bench/tasks/tasks.py" "$kind" 0)))")"
  printf '%-10s %16.0f %16.0f\n' "$bench" "$z" "$p"
done
