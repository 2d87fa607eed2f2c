#!/usr/bin/env bash
# backend_load.sh: one small JSON answer from `zarnovm serve` (workers = cores), from Node's http
# module and from Python's http.server, each under `wrk --latency -H 'Connection: close'` on
# loopback. Prints requests per second and the p50, p90 and p99 latencies of each, the ratios of
# zarnovm to the others, the cores and the sockets left in TIME_WAIT. Then an overload run (one
# worker, a queue of 4) prints the 2xx and 503 answers and the socket errors, which must be 0:
# a refused connection is answered, never reset.
#
# Needs wrk (scripts/install-bench-deps.sh), node and python3, and a release build (made here in
# build/bench). DURATION (default 10s), CONNECTIONS (default 64) and THREADS (default 4) tune wrk.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZARNO_BENCH_BUILD:-$root/build/bench}"
duration="${DURATION:-10s}"
connections="${CONNECTIONS:-64}"
threads="${THREADS:-4}"
cores="$(nproc 2>/dev/null || echo 1)"

command -v wrk >/dev/null || { echo "backend_load: wrk is not installed (scripts/install-bench-deps.sh)" >&2; exit 1; }
command -v node >/dev/null || { echo "backend_load: node is not installed" >&2; exit 1; }
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target zarnovm zarnoc >/dev/null

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$build/zarnoc" -o "$work/hello.zbc" "$root/bench/backend/hello.zarno" >/dev/null

# Waits until FILE has a line; false after 10 s.
wait_for() {
  for _ in $(seq 200); do
    [ -s "$1" ] && return 0
    sleep 0.05
  done
  echo "backend_load: $1 never appeared" >&2
  return 1
}

# Starts `zarnovm serve` as NAME with WORKERS and QUEUE; its URL goes to url[NAME].
declare -A url
start_zarno() {
  local name=$1 workers=$2 queue=$3
  cat >"$work/$name.conf" <<CONF
[server]
port = 0
workers = $workers
queue_capacity = $queue
backlog = 4096
[route hello]
method = GET
path = /hello
handler = Hello
CONF
  "$build/zarnovm" serve "$work/hello.zbc" --config "$work/$name.conf" \
    --ready-file "$work/$name.ready" >/dev/null 2>"$work/$name.log" &
  pids+=($!)
  wait_for "$work/$name.ready"
  url[$name]="$(cat "$work/$name.ready")/hello"
}

# Starts a peer that prints its port on its first line; its URL goes to url[NAME].
start_peer() {
  local name=$1
  shift
  "$@" >"$work/$name.port" 2>"$work/$name.log" &
  pids+=($!)
  wait_for "$work/$name.port"
  url[$name]="http://127.0.0.1:$(head -n1 "$work/$name.port")/hello"
}

# wrk's figures for one URL: "<requests/s> <p50> <p90> <p99> <non-2xx> <socket errors> <requests>".
measure() {
  local out
  out="$(wrk --latency -t"$threads" -c"$connections" -d"$duration" -H 'Connection: close' "$1")"
  echo "$out" >>"$work/wrk.txt"
  local rps p50 p90 p99 non2xx errors total
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  p50="$(awk '$1 == "50%" {print $2}' <<<"$out")"
  p90="$(awk '$1 == "90%" {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  non2xx="$(awk '/Non-2xx or 3xx responses:/ {print $NF}' <<<"$out")"
  errors="$(awk '/Socket errors:/ {gsub(",", ""); print $4 + $6 + $8 + $10}' <<<"$out")"
  total="$(awk '/requests in/ {print $1}' <<<"$out")"
  echo "$rps $p50 $p90 $p99 ${non2xx:-0} ${errors:-0} $total"
}

start_zarno zarno "$cores" 1024
start_peer node node "$root/bench/backend/node_hello.js"
start_peer python python3 "$root/bench/backend/python_hello.py"

printf '%-10s %12s %10s %10s %10s\n' server "requests/s" p50 p90 p99
declare -A rps
for name in zarno node python; do
  read -r r p50 p90 p99 _ _ _ <<<"$(measure "${url[$name]}")"
  rps[$name]=$r
  printf '%-10s %12s %10s %10s %10s\n' "$name" "$r" "$p50" "$p90" "$p99"
  sleep 1
done
awk -v z="${rps[zarno]}" -v n="${rps[node]}" -v p="${rps[python]}" \
  'BEGIN { printf "zarno/node %.2f  zarno/python %.2f\n", z / n, z / p }'
echo "cores $cores  workers $cores  TIME_WAIT $(ss -tan state time-wait 2>/dev/null | tail -n +2 | wc -l)"

start_zarno overload 1 4
read -r _ _ _ _ non2xx errors total <<<"$(measure "${url[overload]}")"
echo "overload (1 worker, queue 4): 2xx $((total - non2xx))  503 $non2xx  socket errors $errors"
[ "$errors" -eq 0 ] || { echo "backend_load: socket errors under overload" >&2; exit 1; }
