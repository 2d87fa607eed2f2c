#!/usr/bin/env bash
# Tasks per second (start and AWAIT of an ASYNC routine: an empty one, one that takes an INTEGER,
# one that builds a two-element ARRAY) and CHANNEL messages per second between two tasks on
# zarnovm, against python3's ThreadPoolExecutor and queue.Queue, in one run; then two programs
# whose tasks all wait at once (a ring of 1,000 tasks on CHANNEL(1)s, 500 producer and consumer
# pairs with every producer started first) against python3's threads: wall and processor
# seconds and peak resident memory, medians of RUNS runs. A build that does not finish such a
# program within LIMIT seconds (or fails it) is marked so and not run again.
# Each program runs with COUNT operations and with none; the rate is COUNT divided by the
# difference of the wall times, so start-up cancels out (wall time, not cpu time: a hand-off
# between two threads is only as fast as the slower side waits). Every figure is the median of
# RUNS such pairs. A run that takes longer than LIMIT seconds is stopped and counted beside the
# median ("(2 hung)"; "hung" alone when no run finished), so the script always finishes.
#
#     bench/tasks_vs_python.sh [-j JOBS] [-r RUNS] [-t LIMIT] [-b BASE_BUILD] [COUNT [MESSAGES]]
#
# COUNT tasks (default 20000) and MESSAGES channel messages (default 500000: a message costs far
# less than a task, and the difference must stand well above the start-up's noise).
# The release build is made in build/bench (ZARNO_BENCH_BUILD) with JOBS parallel jobs (default
# 2). -b adds a column for another build directory that already holds zarnovm and zarnoc (an
# earlier tree, say), measured in the same run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs=2
runs=5
limit=60
base=""
while getopts "j:r:t:b:" option; do
  case "$option" in
    j) jobs="$OPTARG" ;;
    r) runs="$OPTARG" ;;
    t) limit="$OPTARG" ;;
    b) base="$OPTARG" ;;
    *) echo "usage: $0 [-j JOBS] [-r RUNS] [-t LIMIT] [-b BASE_BUILD] [COUNT [MESSAGES]]" >&2
       exit 2 ;;
  esac
done
shift $((OPTIND - 1))
tasks="${1:-20000}"
messages="${2:-500000}"
build="${ZARNO_BENCH_BUILD:-$root/build/bench}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$jobs" --target zarnovm zarnoc >/dev/null

seconds() {  # wall seconds of the command line given, or "timeout"
  local start end
  start="$(date +%s.%N)"
  if ! timeout "$limit" "$@" >/dev/null 2>&1; then
    echo timeout
    return
  fi
  end="$(date +%s.%N)"
  python3 -c "print($end - $start)"
}

zarno_program() {  # build name count -> compiled module path
  local out="$work/$(echo "$1" | md5sum | cut -c1-8)_$2_$3"
  sed "s/COUNT/$3/g" "$root/bench/tasks/$2.zarno" >"$out.zarno"
  "$1/zarnoc" -o "$out.zbc" "$out.zarno"
  echo "$out.zbc"
}

rate() {  # runs the full and the empty command line RUNS times; the median rate and the hangs
  local full="$1" none="$2" samples="" hung=0 i t_full t_none
  for ((i = 0; i < runs; i++)); do
    t_full="$(seconds $full)"
    t_none="$(seconds $none)"
    if [[ "$t_full" == timeout || "$t_none" == timeout ]]; then
      hung=$((hung + 1))
      continue
    fi
    if python3 -c "import sys; sys.exit(0 if $t_full > $t_none else 1)"; then
      samples="$samples $(python3 -c "print($count / ($t_full - $t_none))")"
    fi
  done
  python3 - "$hung" $samples <<'PY'
import statistics, sys
hung, samples = int(sys.argv[1]), [float(s) for s in sys.argv[2:]]
text = '%.0f' % statistics.median(samples) if samples else ('hung' if hung else 'noise')
print(text + (' (%d hung)' % hung if hung and samples else ''))
PY
}

zarno_rate() {  # build bench
  rate "$1/zarnovm $(zarno_program "$1" "$2" "$count")" "$1/zarnovm $(zarno_program "$1" "$2" 0)"
}

if [[ -n "$base" ]]; then
  printf '%-12s %16s %16s %16s\n' benchmark "zarnovm /s" "base zarnovm /s" "python3 /s"
else
  printf '%-12s %16s %16s\n' benchmark "zarnovm /s" "python3 /s"
fi
for bench in await_empty await_arg await_array channel; do
  count="$tasks"
  [[ "$bench" == channel ]] && count="$messages"
  z="$(zarno_rate "$build" "$bench")"
  kind="${bench%_empty}"
  p="$(rate "python3 $root/bench/tasks/tasks.py $kind $count" \
            "python3 $root/bench/tasks/tasks.py $kind 0")"
  if [[ -n "$base" ]]; then
    printf '%-12s %16s %16s %16s\n' "$bench" "$z" "$(zarno_rate "$base" "$bench")" "$p"
  else
    printf '%-12s %16s %16s\n' "$bench" "$z" "$p"
  fi
done

program_run() {  # command line -> "wall cpu kb", or "hung" / "failed"
  local status
  set +e
  /usr/bin/time -o "$work/time" -f '%e %U %S %M' timeout "$limit" "$@" >/dev/null 2>&1
  status=$?
  set -e
  if ((status == 124 || status == 137)); then
    echo hung
  elif ((status != 0)); then
    echo failed
  else
    tail -1 "$work/time"
  fi
}

program_figures() {  # command line -> medians "wall s, cpu s, MB" of RUNS runs, or why none
  local samples="" i line
  for ((i = 0; i < runs; i++)); do
    line="$(program_run "$@")"
    if [[ ! "$line" =~ ^[0-9.]+\ [0-9.]+\ [0-9.]+\ [0-9]+$ ]]; then
      echo "$line"
      return
    fi
    samples="$samples $line"
  done
  python3 - $samples <<'PY'
import statistics, sys
v = [float(x) for x in sys.argv[1:]]
wall, cpu, kb = v[0::4], [u + s for u, s in zip(v[1::4], v[2::4])], v[3::4]
print('%.2f s, %.2f s, %.0f MB' % (statistics.median(wall), statistics.median(cpu),
                                   statistics.median(kb) / 1024))
PY
}

zarno_program_figures() {  # build bench count
  program_figures "$1/zarnovm" "$(zarno_program "$1" "$2" "$3")"
}

echo
echo "programs: wall, processor, peak resident (medians of $runs)"
if [[ -n "$base" ]]; then
  printf '%-12s %-26s %-26s %s\n' program zarnovm "base zarnovm" python3
else
  printf '%-12s %-26s %s\n' program zarnovm python3
fi
for case in ring:1000 pairs:500; do
  bench="${case%:*}"
  size="${case#*:}"
  printf '%-12s %-26s' "$bench $size" "$(zarno_program_figures "$build" "$bench" "$size")"
  if [[ -n "$base" ]]; then
    printf ' %-26s' "$(zarno_program_figures "$base" "$bench" "$size")"
  fi
  printf ' %s\n' "$(program_figures python3 "$root/bench/tasks/tasks.py" "$bench" "$size")"
done
