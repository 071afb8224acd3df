# Shared by the attack checks: starting the relay under test (and the Beast peer, when built) on
# loopback ports of their own, and stopping them. Sourced; $build is the build directory.
attack="$build/tests/attack/tolvane_attack"
[ -x "$attack" ] || { echo "attack: $attack not built" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
work="$(mktemp -d)"
relay_pid="" peer_pid=""
stop_all() {
  [ -z "$relay_pid" ] || kill "$relay_pid" 2>/dev/null || true
  [ -z "$peer_pid" ] || kill "$peer_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap stop_all EXIT

wait_port() {  # port pid
  for _ in $(seq 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# start_relay [VAR=value...]: the relay with a metrics listener; sets relay_pid, relay_port,
# metrics_port; its log is $work/relay.log.
start_relay() {
  relay_port="$("$attack" free-port)"
  metrics_port="$("$attack" free-port)"
  env "$@" RELAY_ADDR=127.0.0.1 RELAY_PORT="$relay_port" \
    RELAY_METRICS_ADDR="127.0.0.1:$metrics_port" "$build/tolvane" 2>"$work/relay.log" &
  relay_pid=$!
  wait_port "$relay_port" "$relay_pid" && wait_port "$metrics_port" "$relay_pid" ||
    { echo "attack: the relay did not start:" >&2; cat "$work/relay.log" >&2; exit 1; }
}
stop_relay() {
  kill "$relay_pid" 2>/dev/null || true
  wait "$relay_pid" 2>/dev/null || true
  relay_pid=""
}

# start_peer: the Beast comparison relay, when built (TOLVANE_BEAST_RELAY, or bench/out/
# beast-relay as bench/run.sh builds it); sets peer_pid and peer_port, or returns 1.
start_peer() {
  local bin="${TOLVANE_BEAST_RELAY:-bench/out/beast-relay}"
  [ -x "$bin" ] || { echo "attack: the Beast peer is not built ($bin); its figures are skipped" >&2; return 1; }
  peer_port="$("$attack" free-port)"
  "$bin" --port "$peer_port" --threads "$(nproc)" 2>"$work/peer.log" &
  peer_pid=$!
  wait_port "$peer_port" "$peer_pid" || { echo "attack: the Beast peer did not start" >&2; return 1; }
}
stop_peer() {
  kill "$peer_pid" 2>/dev/null || true
  wait "$peer_pid" 2>/dev/null || true
  peer_pid=""
}
