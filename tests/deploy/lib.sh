# shellcheck shell=bash
# Helpers shared by the deployment checks; sourced, not run. Expects $WORK (a scratch folder
# that the caller removes) and leaves every process it starts in $STARTED for stop_started.

STARTED=()

# free_ports N: N loopback TCP ports that were free a moment ago, one a line.
free_ports() {
  /usr/bin/python3 - "$1" <<'EOF'
import socket, sys
socks = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in socks:
    s.bind(("127.0.0.1", 0))
print("\n".join(str(s.getsockname()[1]) for s in socks))
EOF
}

# wait_for TIMEOUT_S CMD...: runs CMD every 50 ms until it succeeds; fails after TIMEOUT_S.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

health_ok() {  # health_ok URL [curl options]: the relay's /health answer came back
  local url=$1
  shift
  [ "$(curl -s --max-time 5 "$@" "$url")" = '{"status":"ok"}' ]
}

# start_relay BINARY PORT LOG: the relay on 127.0.0.1:PORT, standard error to LOG; returns
# once /health answers.
start_relay() {
  env -i "$1" -addr 127.0.0.1 -port "$2" 2>"$3" &
  STARTED+=($!)
  wait_for 10 health_ok "http://127.0.0.1:$2/health" || {
    echo "relay on port $2 did not come up:" >&2
    cat "$3" >&2
    return 1
  }
}

# stop_started: ends every process started here, by its id, and reaps it.
stop_started() {
  local pid
  for pid in "${STARTED[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${STARTED[@]}"; do wait "$pid" 2>/dev/null || true; done
  STARTED=()
}
