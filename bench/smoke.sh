#!/usr/bin/env bash
# The benchmark's smoke run for CI: against an already built tree, starts tolvane on a free
# loopback port, runs one tiny throughput scenario (1 tunnel, 1 KiB frames, 1 s), a short fan-out,
# one tiny connections scenario (50 clients), a group of 50 forming and leaving, a second of
# unknown messages, and a short USB/IP run straight and through the bridges (bench/usbip), and
# fails on any lost or corrupted frame, URB or failed client.
#   usage: bench/smoke.sh BUILD_DIR      (e.g. build/release: holds tolvane and bench/load/)
set -euo pipefail
build="${1:?usage: bench/smoke.sh BUILD_DIR}"
relay="$build/tolvane"
load="$build/bench/load/tolvane_load"
for f in "$relay" "$load"; do
  [ -x "$f" ] || { echo "smoke.sh: $f is not built" >&2; exit 1; }
done
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

log="$(mktemp)"
relay_pid=""
cleanup() {
  if [ -n "$relay_pid" ]; then kill "$relay_pid" 2>/dev/null || true; wait "$relay_pid" 2>/dev/null || true; fi
  rm -f "$log"
}
trap cleanup EXIT

port="$("$load" free-port)"
"$relay" -addr 127.0.0.1 -port "$port" 2>"$log" &
relay_pid=$!
up=0
for _ in $(seq 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then up=1; break; fi
  kill -0 "$relay_pid" 2>/dev/null || break
  sleep 0.05
done
if [ "$up" != 1 ]; then
  echo "smoke.sh: tolvane did not start:" >&2
  cat "$log" >&2
  exit 1
fi

"$load" throughput --port "$port" --label tolvane --tunnels 1 --sizes 1k --dirs one --duration 1
"$load" fanout --port "$port" --label tolvane --duration 0.3 --fanout-rounds 100
"$load" connections --port "$port" --label tolvane --clients 50 --pid "$relay_pid" --hold 0.2
"$load" formation --port "$port" --label tolvane --form 50 --leave 50
"$load" slow-log --port "$port" --label tolvane --log-duration 1
usbip="$build/bench/usbip/tolvane_usbip_bench"
if [ -x "$usbip" ] && [ -x "$build/tolvane-bridge" ]; then
  "$usbip" --relay "$relay" --bridge "$build/tolvane-bridge" --duration 0.2 --sizes 16k
else
  echo "smoke.sh: no tolvane-bridge or tolvane_usbip_bench in $build; USB/IP run skipped" >&2
fi
echo "smoke.sh: benchmark smoke run passed" >&2
