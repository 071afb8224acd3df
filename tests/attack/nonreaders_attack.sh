#!/usr/bin/env bash
# Members that never read, as a proxy's upstream connections do when their clients stall: 100
# use members of one group, and a sharer that sends four device lists of about 1 MB. The relay
# drops them (no progress for 10 s) with a reset, so that no orphaned socket keeps what the
# kernel had taken of the broadcast: the TCP memory of the relay's port is back within 5 s of
# the drops.
#   usage: tests/attack/nonreaders_attack.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
build="${1:-build/release}"
source tests/attack/lib.sh

start_relay
echo "tolvane:"
status=0
"$attack" nonreaders --port "$relay_port" --metrics-port "$metrics_port" --pid "$relay_pid" \
  --members 100 || status=1
stop_relay
if start_peer; then
  echo "beast peer (figures only):"
  "$attack" nonreaders --port "$peer_port" --pid "$peer_pid" --members 100 || true
  stop_peer
fi
exit "$status"
