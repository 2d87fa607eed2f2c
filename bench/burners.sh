# Sourced by the benchmark scripts that measure under load: busy processes that keep the
# machine's processors taken, started and stopped by the script itself (by their own ids).
burner_pids=()

# start_burners COUNT: COUNT endless loops, given a second to reach the scheduler.
start_burners() {
  local i
  for ((i = 0; i < $1; i++)); do
    sh -c 'while :; do :; done' &
    burner_pids+=($!)
  done
  sleep 1
}

stop_burners() {
  local pid
  for pid in "${burner_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  burner_pids=()
}
