#!/usr/bin/env bash
# Group tokens stay out of the sharding site's logs, its error log too, when its relays fail.
# Run by nginx.sh once every relay behind the two sites has stopped: requests with a token go
# through the sharding site (each fails upstream: 502), one through the TLS site, whose error
# log is at nginx's usual level, as a control that such a failure writes the query there.
# Then no log in NGINX_DIR may hold the sharding site's tokens.
#
#   tests/deploy/nginx_logs.sh NGINX_DIR CA_FILE TLS_PORT SHARD_PORT
set -euo pipefail
n=$1 ca=$2 tls=$3 shard=$4
fail() { echo "nginx logs: $*" >&2; exit 1; }

upgrade() {  # upgrade URL: the status of a WebSocket handshake through the site
  curl -s -o /dev/null -w '%{http_code}' --max-time 10 --cacert "$ca" \
    -H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13' \
    -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' "$1"
}

secret="tokencheck$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
for i in 1 2 3; do
  code=$(upgrade "https://127.0.0.1:$shard/ws?g=$secret$i")
  [ "$code" = 502 ] || fail "a request with every relay stopped got $code, want 502"
done
control="controlcheck$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
code=$(upgrade "https://127.0.0.1:$tls/ws?g=$control")
[ "$code" = 502 ] || fail "the control request got $code, want 502"

grep -q "$control" "$n/error.log" ||
  fail "the control's upstream failure left no request line in error.log; the check sees nothing"
grep -q '"GET /ws" 502' "$n/tolvane-shard.log" || fail "no failed upgrades in the sharding log"
if grep -l "$secret" "$n"/*.log; then
  fail "group tokens in the logs above"
fi
echo "nginx logs: ok (no token in $(cd "$n" && echo *.log) after upstream failures)" >&2
