#!/usr/bin/env bash
# How soon a program that can never go on ends with the deadlock (OVR3034), and that one whose
# waker is only busy never does. Uses the programs of the task tests (tests/data/modules/task):
#
#   ends:   Main awaiting a task that waits for good beside idle spare threads (four at the
#           default grace, one at graces of 3 and 10 s), and rings of 60, 300 and 1,000 tasks
#           and 500 producer and consumer pairs at thread caps of 1, 4 and 16 (a queue of one for
#           the ring of 60), and 100 tasks that each start 300 at a cap of 16: the median wall
#           seconds of RUNS runs, and how many runs passed
#           LIMIT seconds (stopped, counted as hung) or did not end with the deadlock;
#   busy:   the programs whose waker sleeps, computes, reads a pipe, talks WebSocket, runs
#           SQLite, regular expressions or SHA-256, holds a MUTEX across a sleep, awaits a chain
#           or polls with a time-out, REPEAT times each with no grace at all, quiet and then
#           under a load of BURNERS busy processes started by this script: how many runs ended
#           with OVR3034 or answered wrongly (both must stay 0).
#
#     bench/tasks_deadlock.sh [-j JOBS] [-r RUNS] [-n REPEAT] [-t LIMIT] [-l BURNERS]
#                             [-b BASE_BUILD] [ends|busy]...
#
# Both parts run when none is named. The release build is made in build/bench
# (ZARNO_BENCH_BUILD) with JOBS parallel jobs (default 2); -b times another build (an earlier
# tree, say) beside it in the ends part. The machine's load average is printed before each part.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs=2
runs=3
repeat=20
limit=90
burners=8
base=""
while getopts "j:r:n:t:l:b:" option; do
  case "$option" in
    j) jobs="$OPTARG" ;;
    r) runs="$OPTARG" ;;
    n) repeat="$OPTARG" ;;
    t) limit="$OPTARG" ;;
    l) burners="$OPTARG" ;;
    b) base="$OPTARG" ;;
    *) echo "usage: $0 [-j JOBS] [-r RUNS] [-n REPEAT] [-t LIMIT] [-l BURNERS] [-b BASE_BUILD] [ends|busy]..." >&2
       exit 2 ;;
  esac
done
shift $((OPTIND - 1))
parts=("$@")
[[ ${#parts[@]} -eq 0 ]] && parts=(ends busy)
build="${ZARNO_BENCH_BUILD:-$root/build/bench}"
data="$root/tests/data/modules/task"
work="$(mktemp -d)"
source "$root/bench/burners.sh"
trap 'stop_burners; rm -rf "$work"' EXIT

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$jobs" --target zarnovm zarnoc >/dev/null

# compile BUILD FILE SCENARIO -> the module's path
compile() {
  local out
  out="$work/$(echo "$1 $2 $3" | md5sum | cut -c1-12)"
  if [[ ! -f "$out.zbc" ]]; then
    sed "s/SCENARIO/$3/" "$data/$2" >"$out.zarno"
    "$1/zarnoc" -o "$out.zbc" "$out.zarno" >/dev/null
  fi
  echo "$out.zbc"
}

# one BUILD FILE SCENARIO ENVIRONMENT [INPUT] -> "seconds status" of one run, its output in
# $work/output
one() {
  local module start end status=0
  module="$(compile "$1" "$2" "$3")"
  start="$(date +%s.%N)"
  if [[ -n "${5:-}" ]]; then
    sh -c "$5" | env $4 timeout -s KILL "$limit" "$1/zarnovm" "$module" >"$work/output" 2>&1 ||
      status=$?
  else
    env $4 timeout -s KILL "$limit" "$1/zarnovm" "$module" >"$work/output" 2>&1 || status=$?
  fi
  end="$(date +%s.%N)"
  echo "$(awk "BEGIN { print $end - $start }") $status"
}

ends_part() {
  local builds=("$build") b row file scenario environment i seconds status samples hung missed
  [[ -n "$base" ]] && builds+=("$base")
  echo "# ends: $(uptime)"
  printf '%-16s %-62s %-30s %8s %5s %6s\n' program settings build "wall s" hung "no dl"
  local rows=(
    "deadlocks.zarno|IdleSpares()|"
    "deadlocks.zarno|IdleSpare()|ZARNO_TASK_WORKERS=1 ZARNO_TASK_DEADLOCK_GRACE_MS=3000"
    "deadlocks.zarno|IdleSpare()|ZARNO_TASK_WORKERS=1 ZARNO_TASK_DEADLOCK_GRACE_MS=10000"
  )
  for scenario in "RingOf(300, 2)" "RingOf(1000, 2)" "Pairs()"; do
    for cap in 1 4 16; do
      rows+=("stuck.zarno|$scenario|ZARNO_TASK_WORKERS=1 ZARNO_TASK_MAX_THREADS=$cap")
    done
  done
  rows+=("stuck.zarno|RingOf(60, 2)|ZARNO_TASK_WORKERS=1 ZARNO_TASK_MAX_THREADS=16 ZARNO_TASK_QUEUE_CAPACITY=1")
  rows+=("stuck.zarno|FansOf(100, 300)|ZARNO_TASK_WORKERS=1 ZARNO_TASK_MAX_THREADS=16")
  for row in "${rows[@]}"; do
    IFS='|' read -r file scenario environment <<<"$row"
    for b in "${builds[@]}"; do
      samples=""
      hung=0
      missed=0
      for ((i = 0; i < runs; i++)); do
        read -r seconds status < <(one "$b" "$file" "$scenario" "$environment")
        if [[ "$status" == 137 ]]; then
          hung=$((hung + 1))
        elif ! grep -q OVR3034 "$work/output"; then
          missed=$((missed + 1))
        else
          samples="$samples $seconds"
        fi
      done
      printf '%-16s %-62s %-30s %8s %5d %6d\n' "$scenario" "${environment:-defaults}" \
        "$(basename "$(dirname "$b")")/$(basename "$b")" \
        "$(python3 -c 'import statistics,sys; v=[float(x) for x in sys.argv[1:]]; print("%.2f" % statistics.median(v) if v else "-")' $samples)" \
        "$hung" "$missed"
    done
  done
}

busy_rows=(
  "Sleeping()|600" "MainSleeps()|7" "Computing()|899998" "MainComputes()|899998"
  "Pipe()|piped0|sleep 0.3; echo piped" "WebSocket()|echo:hello 1" "Database()|2001000"
  "Regex()|60000" "Crypto()|64" "MutexSleep()|locked 1" "AwaitChain()|3" "TimedPolls()|30"
)

busy_phase() {
  local row scenario answer input i deadlocks wrong total_deadlocks=0 total_wrong=0
  echo "# busy, $1: $(uptime)"
  for row in "${busy_rows[@]}"; do
    IFS='|' read -r scenario answer input <<<"$row"
    deadlocks=0
    wrong=0
    for ((i = 0; i < repeat; i++)); do
      one "$build" busy.zarno "$scenario" "ZARNO_TASK_DEADLOCK_GRACE_MS=0" "$input" >/dev/null
      if grep -q OVR3034 "$work/output"; then
        deadlocks=$((deadlocks + 1))
      elif [[ "$(cat "$work/output")" != "$answer" ]]; then
        wrong=$((wrong + 1))
      fi
    done
    printf '%-8s %-16s %4d runs %4d OVR3034 %4d wrong\n' "$1" "$scenario" "$repeat" "$deadlocks" "$wrong"
    total_deadlocks=$((total_deadlocks + deadlocks))
    total_wrong=$((total_wrong + wrong))
  done
  echo "# busy, $1: $total_deadlocks OVR3034, $total_wrong wrong in $((repeat * ${#busy_rows[@]})) runs"
}

busy_part() {
  busy_phase quiet
  start_burners "$burners"
  busy_phase loaded
  stop_burners
}

for part in "${parts[@]}"; do
  case "$part" in
    ends) ends_part ;;
    busy) busy_part ;;
    *) echo "unknown part '$part' (ends, busy)" >&2; exit 2 ;;
  esac
done
