# Process helpers shared by the scripts that start our programs in the background.
# Sourced; stop waits up to $stop_timeout seconds (30 when unset).

# alive PID: true while the process runs (a zombie counts as ended).
alive() {
  [ -n "$1" ] && kill -0 "$1" 2>/dev/null &&
    ! grep -qs '^State:[[:space:]]*Z' "/proc/$1/status"
}

# wait_gone PID SECONDS: waits for the process to end; false when it is still running.
wait_gone() {
  local pid=$1 deadline=$((SECONDS + $2))
  while alive "$pid"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

# stop PID: SIGTERM, then SIGKILL if it does not end in time; reaps it.
stop() {
  local pid=$1
  [ -n "$pid" ] || return 0
  if alive "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
    wait_gone "$pid" "${stop_timeout:-30}" || kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}
