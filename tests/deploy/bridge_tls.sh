#!/usr/bin/env bash
# The bridges over wss:// through the project's TLS site (deploy/nginx/tolvane-tls.conf) in
# front of a relay, with certificates of a throwaway CA, all on loopback. A share-bridge (URL
# by host name) and a use-bridge (URL by IP address) with -ca register; Debian's `usbip list -r`
# against the use-bridge shows the stand-in usbipd's stick, and the `usbip attach` that the
# use-bridge runs for -attach completes the import through both bridges and the relay (then
# fails at vhci-hcd, absent here) and the tunnel is released. A certificate for another name or address, and a CA that the system
# does not know, are each refused: the bridge logs the verification failure and never
# registers. Both bridges run under strace, and every system call and socket family they (and
# the usbip they ran) used must be allowed by their units' filters.
#
#   tests/deploy/bridge_tls.sh RELAY_BINARY BRIDGE_BINARY WORK_DIR
set -euo pipefail
relay=$(realpath "$1")
bridge=$(realpath "$2")
WORK=$3
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$here/../.."
source "$here/lib.sh"
TRACED=()  # the straces of the bridges, among STARTED
# Ending strace leaves its child running: end the bridges themselves first, then strace ends.
stop_all() {
  local pid child children=()
  for pid in "${TRACED[@]}"; do
    while read -r child; do children+=("$child"); done < <(ps -o pid= --ppid "$pid" || true)
  done
  STARTED=("${children[@]}" "${STARTED[@]}")
  TRACED=()
  stop_started
}
trap stop_all EXIT
fail() { echo "bridge-tls: $*" >&2; exit 1; }
for tool in nginx usbip strace; do
  command -v "$tool" >/dev/null || {
    echo "bridge-tls: skipped: $tool is not installed (run.sh installs it as root)" >&2
    exit 0
  }
done

mapfile -t ports < <(free_ports 5)
rport=${ports[0]} good=${ports[1]} other=${ports[2]} usbipd=${ports[3]} listen=${ports[4]}
rlog="$WORK/relay.log"
start_relay "$relay" "$rport" "$rlog"

# The CA, a certificate for localhost and 127.0.0.1, and one of the same CA for another name.
c="$WORK/certs"
mkdir -p "$c"
ossl() { openssl "$@" 2>>"$c/openssl.log" || fail "openssl $1: $(cat "$c/openssl.log")"; }
ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
ossl req -x509 "${ec[@]}" -days 2 -subj "/CN=Tolvane test CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign \
  -keyout "$c/ca.key" -out "$c/ca.pem"
server_cert() {  # server_cert NAME SUBJECT-ALT-NAMES
  ossl req -new "${ec[@]}" -subj "/CN=$1" -keyout "$c/$1.key" -out "$c/$1.csr"
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$2" \
    >"$c/$1.ext"
  ossl x509 -req -in "$c/$1.csr" -CA "$c/ca.pem" -CAkey "$c/ca.key" -CAcreateserial -days 2 \
    -extfile "$c/$1.ext" -out "$c/$1.pem"
}
server_cert localhost DNS:localhost,IP:127.0.0.1
server_cert relay.example.org DNS:relay.example.org

# The TLS site twice before the one relay: with the right certificate, and with the other.
n="$WORK/nginx"
mkdir -p "$n"
nginx_site tolvane-tls.conf "$n/good.conf" "$c/localhost.pem" "$c/localhost.key" "$n" \
  -e "s|PORT|$good|" -e "s|127.0.0.1:8443;|127.0.0.1:$rport;|" || fail "TLS site"
nginx_site tolvane-tls.conf "$n/other.conf" "$c/relay.example.org.pem" \
  "$c/relay.example.org.key" "$n" -e "s|PORT|$other|" -e "s|127.0.0.1:8443;|127.0.0.1:$rport;|" \
  -e "s|tolvane_relay|tolvane_relay_other|" || fail "TLS site"
start_nginx "$n" "$n/good.conf" "$n/other.conf" || fail "nginx did not start"
wait_for 10 health_ok "https://localhost:$good/health" --cacert "$c/ca.pem" ||
  fail "no /health through the TLS site: $(cat "$n/error.log")"

/usr/bin/python3 "$here/usbipd_standin.py" "$usbipd" >"$WORK/usbipd.log" 2>&1 &
STARTED+=($!)
wait_for 10 grep -q ready "$WORK/usbipd.log" || fail "the stand-in usbipd did not start"

# bridge NAME ARGS...: a bridge under strace, logging to WORK/NAME.log, with the group key and
# systemd's PATH (usbip is in /usr/sbin) in its environment and nothing else there.
bridge() {
  local name=$1
  shift
  env -i TOLVANE_KEY=tls-check-key PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin strace -f -qq -o "$WORK/$name.trace" \
    "$bridge" "$@" -id "$name" -name "$name" 2>"$WORK/$name.log" &
  STARTED+=($!)
  TRACED+=($!)
}
registered() { grep -q "client registered: id=$1 " "$rlog"; }
bridge tls-share share -relay "wss://localhost:$good/ws" -ca "$c/ca.pem" -usbipd "127.0.0.1:$usbipd"
bridge tls-use use -relay "wss://127.0.0.1:$good/ws" -ca "$c/ca.pem" -listen "127.0.0.1:$listen" \
  -attach 1-1
for id in tls-share tls-use; do
  wait_for 30 registered "$id" || fail "$id did not register: $(cat "$WORK/$id.log")"
done

# The use side lists the sharer's stick, under a local bus id, to Debian's usbip.
listed() {
  usbip --tcp-port "$listen" list -r 127.0.0.1 >"$WORK/list.txt" 2>&1 &&
    grep -q '(0781:5567)' "$WORK/list.txt"
}
wait_for 30 listed || fail "usbip list -r shows no stick: $(cat "$WORK/list.txt")"
busid=$(awk '/\(0781:5567\)/ {sub(":", "", $1); print $1; exit}' "$WORK/list.txt")
[ -n "$busid" ] || fail "no bus id in: $(cat "$WORK/list.txt")"

# The use side's own `usbip attach` (-attach) gets the import through the relay, and fails only
# where vhci-hcd would take over; the use side then releases the tunnel.
attached() { grep -q "attach of $busid: usbip exited with status" "$WORK/tls-use.log"; }
wait_for 30 attached || fail "no attach of $busid: $(cat "$WORK/tls-use.log")"
grep -q 'open vhci_driver' "$WORK/tls-use.log" || fail "usbip attach: $(cat "$WORK/tls-use.log")"
grep -q 'tunnel created: .*(share=tls-share, use=tls-use, device=1-1)' "$rlog" ||
  fail "no tunnel created: $(cat "$rlog")"
wait_for 30 grep -q 'tunnel closed:' "$rlog" || fail "the tunnel was not released: $(cat "$rlog")"

# Refused: a certificate for another host name, one without the address, a CA the system lacks.
refusals=(
  "tls-other-name|hostname mismatch|-relay wss://localhost:$other/ws -ca $c/ca.pem"
  "tls-other-ip|IP address mismatch|-relay wss://127.0.0.1:$other/ws -ca $c/ca.pem"
  "tls-unknown-ca|unable to get local issuer certificate|-relay wss://localhost:$good/ws"
)
for r in "${refusals[@]}"; do
  IFS='|' read -r id _ args <<<"$r"
  # shellcheck disable=SC2086  # the arguments are split on purpose
  bridge "$id" share $args -usbipd "127.0.0.1:$usbipd"
done
refused_twice() { [ "$(grep -c "$2" "$WORK/$1.log")" -ge 2 ]; }  # the first try and a retry
for r in "${refusals[@]}"; do
  IFS='|' read -r id why _ <<<"$r"
  wait_for 30 refused_twice "$id" "$why" || fail "$id: not twice \"$why\": $(cat "$WORK/$id.log")"
  ! registered "$id" || fail "$id registered although its certificate is refused"
done

stop_all
for mode in share use; do
  /usr/bin/python3 "$here/syscalls.py" "$root/deploy/systemd/tolvane-bridge-$mode@.service.in" \
    "$WORK/tls-$mode.trace" || fail "the $mode side's system calls"
done
echo "bridge-tls: ok (registered and listed through wss:// by name and by address; refused:" \
  "another name, another address, an unknown CA)" >&2
