#!/usr/bin/env bash
# The relay under strace for a whole Python session, listening on a host name (which goes
# through the name service); then syscalls.py checks what it used against the unit's filter.
#
#   tests/deploy/syscalls.sh RELAY_BINARY WORK_DIR
set -euo pipefail
relay=$(realpath "$1")
WORK=$2
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib.sh"
trap stop_started EXIT

port=$(free_ports 1)
log="$WORK/relay.log"
env -i strace -f -qq -o "$WORK/trace" "$relay" -addr localhost -port "$port" 2>"$log" &
STARTED+=($!)
wait_for 10 health_ok "http://127.0.0.1:$port/health" || { cat "$log" >&2; exit 1; }
/usr/bin/python3 "$here/../interop/session.py" --url "ws://127.0.0.1:$port/ws" --log "$log"
# Ending strace leaves its child running: end the relay itself, then strace ends with it.
read -r child < <(ps -o pid= --ppid "${STARTED[0]}")
STARTED=("$child" "${STARTED[0]}")
stop_started
/usr/bin/python3 "$here/syscalls.py" "$here/../../deploy/systemd/tolvane.service.in" "$WORK/trace"
