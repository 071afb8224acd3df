#!/usr/bin/env bash
# The log under attack: how many bytes a second the relay writes to standard error while
# clients register as fast as it takes them.
#
#   1. takeover storm: fresh connections re-register one group key, client ID and name (255
#      bytes of U+2028 each) and wait for the relay to close them when the next one takes over.
#      Bound: under 1 MiB of log a second.
#   2. fresh IDs: every connection registers an ID of its own (255 bytes, mostly U+2028) with the
#      same name and leaves at once. Bound: the process-wide ceiling of 4 MiB a second, which
#      over a measured 4 s may take 5 windows: under 6 MiB/s.
#   3. ordinary churn: 3,000 registrations a second of short IDs, each leaving at once. Bound:
#      nothing is cut (no count line, every registration logged).
#
# With LOG_ATTACK_PEERS=1 the first two attacks run against the Beast peer of bench/peers too
# (built into BUILD_DIR if it is not there yet), for comparison (no bound).
#   usage: tests/attack/log_attack.sh [BUILD_DIR]
#   LOG_ATTACK_SECONDS (4): seconds of log measured per attack (each storm lasts 2 s more); LOG_ATTACK_PEERS=1 adds the Beast peer;
#   TOLVANE_RELAY: the relay binary to attack (default BUILD_DIR/tolvane).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
build="${1:-build/release}"
relay_bin="${TOLVANE_RELAY:-$build/tolvane}"
storm="$build/tests/attack/tolvane_log_storm"
seconds="${LOG_ATTACK_SECONDS:-4}"
for f in "$relay_bin" "$storm"; do
  [ -x "$f" ] || { echo "log_attack: $f is not built" >&2; exit 1; }
done
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

work="$(mktemp -d)"
relay_pid=""
stop_relay() {
  if [ -n "$relay_pid" ]; then
    kill "$relay_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
  fi
  relay_pid=""
}
trap 'stop_relay; rm -rf "$work"' EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# start_relay KIND LOG: starts tolvane or beast on loopback; sets relay_pid and port.
start_relay() {
  local kind="$1" log="$2"
  if [ "$kind" = tolvane ]; then
    "$relay_bin" -addr 127.0.0.1 -port 0 2>"$log" &
    relay_pid=$!
    for _ in $(seq 200); do
      port="$(sed -n 's/.*\[relay\] listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log" | head -1)"
      [ -n "$port" ] && return 0
      sleep 0.05
    done
  else
    port="$(free_port)"
    "$beast" --port "$port" --threads 4 --addr 127.0.0.1 2>"$log" &
    relay_pid=$!
    for _ in $(seq 200); do
      grep -q "listening" "$log" 2>/dev/null && return 0
      sleep 0.05
    done
  fi
  echo "log_attack: $kind did not start" >&2
  cat "$log" >&2
  exit 1
}

# attack KIND NAME STORM-OPTIONS...: one attack against a fresh relay; sets rate_mib (log MiB
# a second), per_second (registrations a second), log_file, storm_out. The log is measured over
# `seconds` in the middle of a storm of seconds + 2: neither the ramp nor the tail counts.
attack() {
  local kind="$1" name="$2"
  shift 2
  log_file="$work/$kind-$name.log"
  start_relay "$kind" "$log_file"
  local before after storm_pid
  "$storm" --port "$port" --seconds "$((seconds + 2))" "$@" >"$work/storm.out" &
  storm_pid=$!
  sleep 1
  before="$(stat -c %s "$log_file")"
  sleep "$seconds"
  after="$(stat -c %s "$log_file")"
  wait "$storm_pid"
  storm_out="$(cat "$work/storm.out")"
  sleep 0.3  # the relay's log is written by a thread of its own
  stop_relay
  rate_mib="$(awk -v b=$((after - before)) -v s="$seconds" 'BEGIN { printf "%.3f", b / s / 1048576 }')"
  per_second="$(sed -n 's/.*per_second=\([0-9]*\).*/\1/p' <<<"$storm_out")"
  printf '%-8s %-10s log %8s MiB/s   %s\n' "$kind" "$name" "$rate_mib" "$storm_out"
}

status=0
check() {  # check CONDITION-TEXT OK(0|1)
  if [ "$2" = 1 ]; then
    echo "  ok: $1"
  else
    echo "  FAILED: $1"
    status=1
  fi
}
below() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }' && echo 1 || echo 0; }

takeover=(--ids same --values long --threads 4 --inflight 256 --hold-ms 50)
fresh=(--ids fresh --values long --threads 4 --inflight 64 --hold-ms 0)
churn=(--ids fresh --values plain --threads 2 --inflight 32 --hold-ms 0 --rate 3000)

attack tolvane takeover "${takeover[@]}"
check "takeover storm at $per_second registrations/s: log $rate_mib MiB/s, under 1 MiB/s" \
  "$(below "$rate_mib" 1)"
[ "${per_second:-0}" -ge 10000 ] ||
  echo "  note: the storm reached only $per_second registrations/s (the bound is meant for 10,000)"

attack tolvane fresh-ids "${fresh[@]}"
check "fresh IDs at $per_second registrations/s: log $rate_mib MiB/s, under 6 MiB/s" \
  "$(below "$rate_mib" 6)"

attack tolvane churn "${churn[@]}"
registrations="$(sed -n 's/.*registrations=\([0-9]*\).*/\1/p' <<<"$storm_out")"
logged="$(grep -c '\[hub\] client registered: ' "$log_file" || true)"
cut="$(grep -cE 'suppressed$|log lines dropped' "$log_file" || true)"
check "ordinary churn at $per_second registrations/s: $logged of $registrations registrations logged, $cut count lines" \
  "$([ "$cut" = 0 ] && [ "$logged" = "$registrations" ] && echo 1 || echo 0)"

# The Beast peer, for comparison.
beast=""
if [ "${LOG_ATTACK_PEERS:-0}" = 1 ]; then
  peers="$(pwd)/bench/peers"
  if [ -x "$build/beast-relay" ] && [ "$build/beast-relay" -nt "$peers/beast/relay.cpp" ]; then
    beast="$build/beast-relay"
  elif [ -x "$peers/beast/build.sh" ] && "$peers/beast/build.sh" "$build/beast-relay" >/dev/null 2>&1; then
    beast="$build/beast-relay"
  else
    echo "(the Beast peer could not be built: no comparison)"
  fi
fi
if [ -n "$beast" ]; then
  # Beast keeps a replaced connection open: each closes itself after 50 ms, as above.
  attack beast takeover "${takeover[@]}"
  attack beast fresh-ids "${fresh[@]}"
fi
exit "$status"
