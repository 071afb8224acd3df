#!/usr/bin/env bash
# Runs examples/client.py against the relay of a build: starts BUILD_DIR/tolvane on a free
# loopback port, waits for /health, plays the example's session and stops the relay. Exits
# with the example's status; the relay's log is printed when it fails.
#
#   examples/run.sh build/release
set -euo pipefail
build="${1:?usage: examples/run.sh BUILD_DIR}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
relay="$build/tolvane"
[ -x "$relay" ] || { echo "run.sh: no relay binary at $relay" >&2; exit 1; }
python=/usr/bin/python3
"$python" -c 'import websockets' 2>/dev/null ||
  { echo "run.sh: Python's websockets is missing (Debian: python3-websockets)" >&2; exit 1; }

log="$(mktemp)"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -f "$log"
}
trap cleanup EXIT

free_port() {
  "$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits up to 10 s for /health on the port; fails when the relay has exited.
healthy() {
  "$python" - "$1" "$pid" <<'PY'
import os, sys, time, urllib.request
port, pid = sys.argv[1], int(sys.argv[2])
for _ in range(200):
    try:
        urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=1).read()
        sys.exit(0)
    except OSError:
        try:
            os.kill(pid, 0)
        except OSError:
            sys.exit(1)  # the relay has exited (the port was taken meanwhile)
        time.sleep(0.05)
sys.exit(1)
PY
}

# The port was free a moment ago; should another program take it first, try another.
for attempt in 1 2 3 4 5; do
  port="$(free_port)"
  "$relay" -addr 127.0.0.1 -port "$port" 2>"$log" &
  pid=$!
  if healthy "$port"; then break; fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
  [ "$attempt" = 5 ] && { echo "run.sh: the relay did not come up" >&2; cat "$log" >&2; exit 1; }
done

if ! "$python" "$here/client.py" "ws://127.0.0.1:$port/ws"; then
  echo "run.sh: the example failed; the relay's log:" >&2
  cat "$log" >&2
  exit 1
fi
