#!/usr/bin/env bash
# Registration fields as a store: 250 clients register with names of about 1 MB and stay,
# against a 64 MiB memory budget, beside a bulk tunnel and 20 clients with short names. The
# fields count against the budget: the clients holding most are dropped once over it, the
# relay's memory stays near the budget, and the other clients and the tunnel are untouched.
#   usage: tests/attack/names_attack.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
build="${1:-build/release}"
source tests/attack/lib.sh

start_relay RELAY_MEMORY_BUDGET=64M
echo "tolvane:"
status=0
"$attack" names --port "$relay_port" --metrics-port "$metrics_port" --pid "$relay_pid" \
  --clients 250 --name-bytes 1000000 --rate 50 || status=1
stop_relay
if start_peer; then
  echo "beast peer (figures only):"
  "$attack" names --port "$peer_port" --pid "$peer_pid" --clients 250 --name-bytes 1000000 \
    --rate 50 || true
  stop_peer
fi
exit "$status"
