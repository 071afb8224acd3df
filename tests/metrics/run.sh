#!/usr/bin/env bash
# The metrics with real Prometheus tools, run by scripts/test.sh after the deployment checks:
#   - deploy/prometheus/: `promtool check config`, `promtool check rules` and the rules' unit
#     tests (`promtool test rules`);
#   - a scrape of the relay (started with RELAY_METRICS_ADDR=127.0.0.1:0 and three registered
#     clients) passes `promtool check metrics`;
#   - a Prometheus server scrapes that relay, and its HTTP API answers a query of the client
#     count with 3.
#
#   tests/metrics/run.sh BUILD_DIR      (default build/release; the relay must be built there)
#
# Uses Debian's prometheus package (scripts/deps.sh installs it as root), curl and python3;
# everything runs on loopback. Takes about 10 s.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
root=$PWD
build=${1:-build/release}
relay_bin=$root/$build/tolvane
python=/usr/bin/python3
[ -x "$python" ] || python=python3

fail() {
  echo "metrics: FAILED: $*" >&2
  [ -n "${work:-}" ] && for f in "$work"/*.log; do [ -f "$f" ] && { echo "--- $f" >&2; tail -n 30 "$f" >&2; }; done
  exit 1
}
for tool in promtool prometheus curl; do
  command -v "$tool" >/dev/null || fail "$tool not found (scripts/deps.sh installs it as root)"
done
[ -x "$relay_bin" ] || fail "no relay binary at $relay_bin"

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

echo "== metrics: promtool on deploy/prometheus" >&2
(cd deploy/prometheus && promtool check config prometheus.yml >"$work/check.log" 2>&1) ||
  fail "promtool check config"
(cd deploy/prometheus && promtool check rules tolvane-rules.yml >>"$work/check.log" 2>&1) ||
  fail "promtool check rules"
(cd deploy/prometheus && promtool test rules tolvane-rules-test.yml >>"$work/check.log" 2>&1) ||
  fail "promtool test rules"

# The line "<prefix>HOST:PORT" of log $1 within 20 s: prints PORT.
port_from_log() {
  local log=$1 prefix=$2 line
  for _ in $(seq 200); do
    line=$(grep -o "$prefix[^ ]*" "$log" | head -n 1 || true)
    if [ -n "$line" ]; then
      echo "${line##*:}"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

echo "== metrics: relay with its metrics listener" >&2
env -i RELAY_ADDR=127.0.0.1 RELAY_PORT=0 RELAY_METRICS_ADDR=127.0.0.1:0 "$relay_bin" \
  2>"$work/relay.log" &
pids+=($!)
port=$(port_from_log "$work/relay.log" "\[relay\] listening on 127.0.0.1:") || fail "relay did not start"
mport=$(port_from_log "$work/relay.log" "\[relay\] metrics listening on 127.0.0.1:") ||
  fail "no metrics listener"

# Three clients (two sharing, one using) that register and stay until killed.
"$python" - "$port" >"$work/clients.log" 2>&1 <<'PY' &
import base64, json, os, socket, sys, time
port = int(sys.argv[1])
def frame(payload):
    mask = os.urandom(4)
    data = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return bytes([0x81, 0x80 | len(payload)]) + mask + data
conns = []
for cid, mode in (("s1", "share"), ("s2", "share"), ("u1", "use")):
    s = socket.create_connection(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
               "Sec-WebSocket-Version: 13\r\n\r\n").encode())
    reply = b""
    while b"\r\n\r\n" not in reply:
        reply += s.recv(4096)
    assert reply.startswith(b"HTTP/1.1 101"), reply
    reg = {"type": "register", "hash": "metrics-check-group-0123456789", "mode": mode,
           "client_id": cid, "name": cid}
    s.sendall(frame(json.dumps(reg).encode()))
    conns.append(s)
print("registered", flush=True)
while True:
    time.sleep(60)
PY
pids+=($!)
for _ in $(seq 200); do grep -q registered "$work/clients.log" && break; sleep 0.1; done
grep -q registered "$work/clients.log" || fail "clients did not register"

echo "== metrics: promtool check metrics on a scrape" >&2
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$mport/metrics" >"$work/scrape.txt" || fail "scrape failed"
  grep -qx 'tolvane_connections{state="registered"} 3' "$work/scrape.txt" && break
  sleep 0.1
done
grep -qx 'tolvane_connections{state="registered"} 3' "$work/scrape.txt" ||
  fail "the scrape does not show three registered connections"
promtool check metrics <"$work/scrape.txt" >"$work/promtool-metrics.log" 2>&1 ||
  fail "promtool check metrics: $(cat "$work/promtool-metrics.log")"

echo "== metrics: a Prometheus server scrapes the relay" >&2
pport=$("$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/prometheus.yml" <<YML
global:
  scrape_interval: 1s
scrape_configs:
  - job_name: tolvane
    static_configs:
      - targets: ["127.0.0.1:$mport"]
YML
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
  --web.listen-address="127.0.0.1:$pport" >"$work/prometheus.log" 2>&1 &
pids+=($!)
query() {
  curl -sf --get "http://127.0.0.1:$pport/api/v1/query" --data-urlencode "query=$1" |
    "$python" -c 'import json,sys; r=json.load(sys.stdin)["data"]["result"]; print(r[0]["value"][1] if r else "")'
}
got=""
for _ in $(seq 300); do
  got=$(query 'sum(tolvane_clients{job="tolvane"})' 2>/dev/null || true)
  [ "$got" = 3 ] && break
  sleep 0.1
done
[ "$got" = 3 ] || fail "Prometheus reports '$got' clients, not 3"
[ "$(query 'up{job="tolvane"}')" = 1 ] || fail "Prometheus does not see the relay up"
[ "$(query 'tolvane_clients{job="tolvane",mode="share"}')" = 2 ] || fail "share clients"
echo "== metrics: passed" >&2
