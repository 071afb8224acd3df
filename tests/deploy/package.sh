#!/usr/bin/env bash
# The Debian package: builds it with cpack from BUILD_DIR, checks its contents (the
# documentation among them, and that its links work where it is installed) and control
# files, runs its maintainer scripts against a stand-in systemctl, installs it with dpkg -i,
# checks the installed files, the unit (systemd-analyze verify and its sandbox exposure) and
# the binary, upgrades it over itself keeping an edited settings file, and purges it.
#
#   tests/deploy/package.sh BUILD_DIR WORK_DIR      (as root)
#
# If a tolvane package is installed already, it belongs to this machine's owner: the steps
# that install and purge are left out.
set -euo pipefail
build=$(realpath "$1")
WORK=$2
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib.sh"
trap stop_started EXIT
fail() { echo "package: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$WORK/pkg" >"$WORK/cpack.log" 2>&1) ||
  { cat "$WORK/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$WORK"/pkg/tolvane_*.deb)

# Contents: exactly these files (folders aside), the binary executable, the rest not. The
# documentation folder holds the README, every page and chart of docs/, the deploy/ examples
# and the example client, laid out as in the repository.
root="$here/../.."
doc_files=$(cd "$root" && {
  echo README.md
  find docs -type f \( -name '*.md' -o -name '*.svg' \) ! -name README.next.md
  echo deploy/nginx/tolvane-tls.conf
  echo deploy/nginx/tolvane-shard.conf
  echo deploy/prometheus/prometheus.yml
  echo deploy/prometheus/tolvane-rules.yml
  echo deploy/prometheus/tolvane-rules-test.yml
  echo examples/client.py
} | sed 's|^|./usr/share/doc/tolvane/|')
want_files=$(printf '%s\n' ./etc/default/tolvane ./usr/bin/tolvane \
  ./usr/lib/systemd/system/tolvane.service "$doc_files" | sort)
listing=$(dpkg-deb -c "$deb")
got_files=$(awk '$1 !~ /^d/ {print $6}' <<<"$listing" | sort)
[ "$got_files" = "$want_files" ] || fail "file list: got
$got_files"
grep -q '^-rwxr-xr-x root/root .* ./usr/bin/tolvane$' <<<"$listing" ||
  fail "the binary is not 0755 root:root"
[ "$(awk '$1 ~ /^-..x/ {print $6}' <<<"$listing")" = ./usr/bin/tolvane ] ||
  fail "executable files other than the binary"
[ "$(dpkg-deb -f "$deb" Package)" = tolvane ] || fail "package name"
# Every link between the shipped pages leads to a shipped file (and heading), as installed.
dpkg-deb -x "$deb" "$WORK/tree"
/usr/bin/python3 "$here/doc_links.py" "$WORK/tree/usr/share/doc/tolvane" ||
  fail "links in the documentation that do not work where it is installed"
[[ "$(dpkg-deb -f "$deb" Depends)" == *libssl3* ]] || fail "Depends lacks libssl3"

ctrl="$WORK/control"
dpkg-deb -e "$deb" "$ctrl"
[ "$(cat "$ctrl/conffiles")" = /etc/default/tolvane ] || fail "conffiles"
for s in postinst prerm postrm; do [ -x "$ctrl/$s" ] || fail "$s missing"; done

# Maintainer scripts with systemd running: a private mount namespace shows them a
# /run/systemd/system, and a stand-in systemctl on PATH records each call.
if unshare -m true 2>/dev/null; then
  mkdir -p "$WORK/stub"
  printf '#!/bin/sh\necho "$*" >>"%s"\n' "$WORK/systemctl.calls" >"$WORK/stub/systemctl"
  chmod 755 "$WORK/stub/systemctl"
  calls() {  # calls SCRIPT ARGS...: the systemctl calls that SCRIPT ARGS makes
    : >"$WORK/systemctl.calls"
    unshare -m sh -c 'mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system &&
                      PATH="$0:$PATH" exec "$@"' "$WORK/stub" "$ctrl/$1" "${@:2}" ||
      fail "$* failed"
    tr '\n' ';' <"$WORK/systemctl.calls"
  }
  [ "$(calls postinst configure)" = "--system daemon-reload;" ] ||
    fail "first install: $(calls postinst configure)"
  [ "$(calls postinst configure 0.0.1)" = "--system daemon-reload;try-restart tolvane.service;" ] ||
    fail "upgrade: $(calls postinst configure 0.0.1)"
  [ "$(calls prerm upgrade 0.1.0)" = "" ] || fail "prerm upgrade: $(calls prerm upgrade 0.1.0)"
  [ "$(calls prerm remove)" = "stop tolvane.service;" ] || fail "prerm remove"
  [ "$(calls postrm remove)" = "--system daemon-reload;" ] || fail "postrm remove"
else
  echo "package: no mount namespaces here; maintainer scripts not run against systemd" >&2
fi

if dpkg-query -W -f='${Status}' tolvane 2>/dev/null | grep -q 'ok installed'; then
  echo "package: a tolvane package is installed on this machine; install steps left out" >&2
  exit 0
fi
cleanup() {
  stop_started
  dpkg -P tolvane >/dev/null 2>&1 || true
}
trap cleanup EXIT

dpkg -i "$deb" >"$WORK/dpkg.log" 2>&1 || { cat "$WORK/dpkg.log" >&2; fail "dpkg -i failed"; }
[ "$(dpkg -L tolvane | while read -r f; do [ -d "$f" ] || echo ".$f"; done | sort)" = \
  "$want_files" ] || fail "dpkg -L: $(dpkg -L tolvane)"
unit=/usr/lib/systemd/system/tolvane.service
grep -qx 'ExecStart=/usr/bin/tolvane' "$unit" || fail "ExecStart: $(grep ExecStart "$unit")"
out=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify warns: $out"
# Exposure 0 (locked down) to 10 (unprotected); systemd calls up to 2.0 "OK".
systemd-analyze security --offline=yes --threshold=20 "$unit" >"$WORK/security.txt" 2>&1 ||
  fail "sandbox exposure: $(tail -1 "$WORK/security.txt")"
[ "$(systemctl is-enabled tolvane.service 2>&1 || true)" = disabled ] ||
  fail "the service was enabled by the install"
[ ! -e /etc/systemd/system/multi-user.target.wants/tolvane.service ] || fail "wants link"

# The installed binary serves with the settings file's variables, as the unit runs it.
port=$(free_ports 1)
set -a
source /etc/default/tolvane
set +a
[ "$RELAY_ADDR" = 127.0.0.1 ] || fail "the settings file does not keep the relay on loopback"
env -i RELAY_ADDR="$RELAY_ADDR" RELAY_PORT="$port" /usr/bin/tolvane 2>"$WORK/installed.log" &
STARTED+=($!)
wait_for 10 health_ok "http://127.0.0.1:$port/health" ||
  fail "the installed relay did not serve on port $port: $(cat "$WORK/installed.log")"
stop_started

# An upgrade (here the same version over itself) keeps an edited settings file.
echo 'RELAY_PORT=9999' >>/etc/default/tolvane
dpkg -i --force-confold "$deb" >"$WORK/dpkg2.log" 2>&1 ||
  { cat "$WORK/dpkg2.log" >&2; fail "reinstall failed"; }
grep -qx 'RELAY_PORT=9999' /etc/default/tolvane || fail "the upgrade lost the settings edit"

dpkg -P tolvane >"$WORK/purge.log" 2>&1 || { cat "$WORK/purge.log" >&2; fail "purge failed"; }
for f in /usr/bin/tolvane "$unit" /etc/default/tolvane; do
  [ ! -e "$f" ] || fail "$f left after purge"
done
echo "package: ok ($(basename "$deb"), exposure $(grep -o 'level for .*' "$WORK/security.txt"))" >&2
