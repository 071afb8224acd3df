#!/usr/bin/env bash
# Frame heads that announce 1 MiB and never send it: several hundred connections each send
# only the 14-byte head of a 1 MiB binary message, against a 64 MiB memory budget, while a paced
# bulk tunnel of another group runs and a second one is set up. The relay must count what it
# holds, not what was announced: nobody is dropped for the budget, both tunnels live and the
# first keeps at least 90 % of its rate.
#   usage: tests/attack/heads_attack.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
build="${1:-build/release}"
source tests/attack/lib.sh

start_relay RELAY_MEMORY_BUDGET=64M
echo "tolvane:"
status=0
"$attack" heads --port "$relay_port" --metrics-port "$metrics_port" --pid "$relay_pid" \
  --conns 400 --seconds 3 --rate 50 || status=1
stop_relay
if start_peer; then
  echo "beast peer (figures only):"
  "$attack" heads --port "$peer_port" --pid "$peer_pid" --conns 400 --seconds 3 --rate 50 || true
  stop_peer
fi
exit "$status"
