#!/usr/bin/env bash
# A whole session with each of two WebSocket clients that nobody here wrote, Node's `ws` and
# Python's `websockets`, against one relay over plain ws://.
#
#   tests/interop/run.sh RELAY_BINARY WORK_DIR      (NODE_PATH must find `ws`)
set -euo pipefail
relay=$(realpath "$1")
WORK=$2
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../deploy/lib.sh"
trap stop_started EXIT

port=$(free_ports 1)
log="$WORK/relay-interop.log"
start_relay "$relay" "$port" "$log"
node "$here/session.mjs" --url "ws://127.0.0.1:$port/ws" --log "$log"
/usr/bin/python3 "$here/session.py" --url "ws://127.0.0.1:$port/ws" --log "$log"
