#!/usr/bin/env bash
# The nginx sites of deploy/nginx/ in front of three relays, all on loopback: the TLS site
# before the first relay and the sharding site before all three, with a self-signed
# certificate. Checks through wss:// and https://: /health; a whole session with Node's ws
# through the TLS site and with Python's websockets through the sharding site, each with a
# browser's Origin on this non-default port; a foreign Origin refused; that the members of
# each group meet on one relay while the groups spread over all three; and that when one
# relay stops, only its groups move, and they meet again on the others; and that, with every
# relay stopped, no group token reaches any of nginx's logs (nginx_logs.sh).
#
#   tests/deploy/nginx.sh RELAY_BINARY WORK_DIR      (NODE_PATH must find `ws`)
set -euo pipefail
relay=$(realpath "$1")
WORK=$2
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$here/../.."
source "$here/lib.sh"
trap stop_started EXIT
fail() { echo "nginx: $*" >&2; exit 1; }

mapfile -t ports < <(free_ports 5)
a=${ports[0]} b=${ports[1]} c=${ports[2]} tls=${ports[3]} shard=${ports[4]}
logs=("$WORK/relay-a.log" "$WORK/relay-b.log" "$WORK/relay-c.log")
start_relay "$relay" "$a" "${logs[0]}"
start_relay "$relay" "$b" "${logs[1]}"
start_relay "$relay" "$c" "${logs[2]}"

n="$WORK/nginx"
mkdir -p "$n"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$n/key.pem" -out "$n/cert.pem" 2>"$n/openssl.log" || fail "openssl: $(cat "$n/openssl.log")"

# The two sites as shipped, with this test's ports, certificate and log in place of theirs.
nginx_site tolvane-tls.conf "$n/tls.conf" "$n/cert.pem" "$n/key.pem" "$n" -e "s|PORT|$tls|" -e "s|127.0.0.1:8443;|127.0.0.1:$a;|" ||
  fail "TLS site"
nginx_site tolvane-shard.conf "$n/shard.conf" "$n/cert.pem" "$n/key.pem" "$n" -e "s|PORT|$shard|" \
  -e "s|127.0.0.1:8443;|127.0.0.1:$a;|" -e "s|127.0.0.1:8444;|127.0.0.1:$b;|" \
  -e "s|127.0.0.1:8445;|127.0.0.1:$c;|" || fail "sharding site"
start_nginx "$n" "$n/tls.conf" "$n/shard.conf" || fail "nginx did not start"
wait_for 10 health_ok "https://127.0.0.1:$tls/health" --cacert "$n/cert.pem" ||
  fail "no /health through the TLS site: $(cat "$n/error.log")"
health_ok "https://127.0.0.1:$shard/health" --cacert "$n/cert.pem" ||
  fail "no /health through the sharding site"

# A page served from elsewhere may not open the relay: 403 through the proxy.
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 --cacert "$n/cert.pem" \
  -H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13' \
  -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' -H 'Origin: https://elsewhere.example' \
  "https://127.0.0.1:$tls/ws")
[ "$code" = 403 ] || fail "a foreign Origin got $code, want 403"

node "$root/tests/interop/session.mjs" --url "wss://127.0.0.1:$tls/ws" --cafile "$n/cert.pem" \
  --origin "https://127.0.0.1:$tls" --log "${logs[0]}" || fail "node session over the TLS site"
/usr/bin/python3 "$root/tests/interop/session.py" --url "wss://127.0.0.1:$shard/ws" --shard \
  --cafile "$n/cert.pem" --origin "https://127.0.0.1:$shard" \
  --log "${logs[0]}" --log "${logs[1]}" --log "${logs[2]}" ||
  fail "python session over the sharding site"
/usr/bin/python3 "$here/shard_check.py" --url "wss://127.0.0.1:$shard/ws" --cafile "$n/cert.pem" \
  --log "${logs[0]}" --log "${logs[1]}" --log "${logs[2]}" --stop "${STARTED[2]}" ||
  fail "sharding"
# The sharding site's log has the path without the token.
grep -q '"GET /ws" 101' "$n/tolvane-shard.log" || fail "no upgrades in the sharding log"
! grep -q 'g=' "$n/tolvane-shard.log" || fail "the sharding log shows group tokens"
# With every relay stopped, tokens stay out of the error log too.
for pid in "${STARTED[0]}" "${STARTED[1]}"; do kill "$pid" 2>/dev/null || true; done
for pid in "${STARTED[0]}" "${STARTED[1]}"; do wait "$pid" 2>/dev/null || true; done
"$here/nginx_logs.sh" "$n" "$n/cert.pem" "$tls" "$shard" || fail "tokens in the logs"
echo "nginx: ok (TLS site and sharding site over three relays)" >&2
