#!/usr/bin/env bash
# A chain of awaits (bench/tasks/deep.zarno, Deep(LEVELS)) on a quiet machine and under a load
# of BURNERS busy processes started by this script: the median wall and processor seconds of
# RUNS runs for the release build and, with -b, for another build (an earlier tree, say) in the
# same run. A chain's speed must not hang on the scheduler: under load the wall time should stay
# within about twice the quiet one while the processor time stays the same. A run past LIMIT
# seconds is stopped and counted as hung. The machine's load average (uptime) is printed before
# each phase.
#
#     bench/tasks_deep_load.sh [-j JOBS] [-r RUNS] [-t LIMIT] [-n BURNERS] [-b BASE_BUILD] [LEVELS]
#
# LEVELS defaults to 20000. The release build is made in build/bench (ZARNO_BENCH_BUILD) with
# JOBS parallel jobs (default 2).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs=2
runs=5
limit=120
burners=8
base=""
while getopts "j:r:t:n:b:" option; do
  case "$option" in
    j) jobs="$OPTARG" ;;
    r) runs="$OPTARG" ;;
    t) limit="$OPTARG" ;;
    n) burners="$OPTARG" ;;
    b) base="$OPTARG" ;;
    *) echo "usage: $0 [-j JOBS] [-r RUNS] [-t LIMIT] [-n BURNERS] [-b BASE_BUILD] [LEVELS]" >&2
       exit 2 ;;
  esac
done
shift $((OPTIND - 1))
levels="${1:-20000}"
build="${ZARNO_BENCH_BUILD:-$root/build/bench}"
work="$(mktemp -d)"
source "$root/bench/burners.sh"
trap 'stop_burners; rm -rf "$work"' EXIT

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$jobs" --target zarnovm zarnoc >/dev/null

builds=("$build")
[[ -n "$base" ]] && builds+=("$base")
modules=()
for b in "${builds[@]}"; do
  out="$work/$(echo "$b" | md5sum | cut -c1-8)"
  sed "s/COUNT/$levels/g" "$root/bench/tasks/deep.zarno" >"$out.zarno"
  "$b/zarnoc" -o "$out.zbc" "$out.zarno"
  modules+=("$out.zbc")
done

measure() {  # zarnovm module -> "wall cpu" medians and the hung count
  local vm="$1" module="$2" samples="" hung=0 i line
  for ((i = 0; i < runs; i++)); do
    if line="$( { /usr/bin/time -f '%e %U %S' timeout "$limit" "$vm" "$module" >/dev/null; } 2>&1 | tail -1)" &&
       [[ "$line" =~ ^[0-9.]+\ [0-9.]+\ [0-9.]+$ ]]; then
      samples="$samples $line"
    else
      hung=$((hung + 1))
    fi
  done
  python3 - "$hung" $samples <<'PY'
import statistics, sys
hung, values = int(sys.argv[1]), [float(v) for v in sys.argv[2:]]
walls = values[0::3]
cpus = [u + s for u, s in zip(values[1::3], values[2::3])]
if walls:
    print('%10.2f %10.2f %6d' % (statistics.median(walls), statistics.median(cpus), hung))
else:
    print('%10s %10s %6d' % ('hung', 'hung', hung))
PY
}

phase() {
  local name="$1" i
  echo "# $name: $(uptime)"
  for i in "${!builds[@]}"; do
    printf '%-8s %-44s %s\n' "$name" "${builds[$i]}" "$(measure "${builds[$i]}/zarnovm" "${modules[$i]}")"
  done
}

echo "Deep($levels), median of $runs runs"
printf '%-8s %-44s %10s %10s %6s\n' phase build "wall s" "cpu s" hung
phase quiet
start_burners "$burners"
phase loaded
stop_burners
