#!/usr/bin/env bash
# The Debian package: builds it with cpack from BUILD_DIR, checks its contents (the
# documentation among them, and that its links work where it is installed) and control
# files, runs its maintainer scripts against a stand-in systemctl, installs it with dpkg -i,
# checks the installed files, the units (systemd-analyze verify and their sandbox exposure) and
# the binaries, upgrades it over itself keeping edited settings files, and purges it. The
# bridge's files are expected when BUILD_DIR has built tolvane-bridge.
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

# Contents: exactly these files (folders aside), the binaries executable, the rest not. The
# documentation folder holds the README, every page and chart of docs/, the deploy/ examples
# and the example client, laid out as in the repository.
root="$here/../.."
doc_files=$(cd "$root" && {
  echo README.md
  find docs -type f \( -name '*.md' -o -name '*.svg' \)
  echo deploy/nginx/tolvane-tls.conf
  echo deploy/nginx/tolvane-shard.conf
  echo deploy/prometheus/prometheus.yml
  echo deploy/prometheus/tolvane-rules.yml
  echo deploy/prometheus/tolvane-rules-test.yml
  echo examples/client.py
} | sed 's|^|./usr/share/doc/tolvane/|')
bridge=0
[ -x "$build/tolvane-bridge" ] && bridge=1
units=(tolvane.service)
binaries=(./usr/bin/tolvane)
conffiles=(/etc/default/tolvane)
want=(./etc/default/tolvane ./usr/bin/tolvane ./usr/lib/systemd/system/tolvane.service)
if [ "$bridge" = 1 ]; then
  units+=(tolvane-bridge-share@.service tolvane-bridge-use@.service)
  binaries+=(./usr/bin/tolvane-bridge)
  conffiles+=(/etc/default/tolvane-bridge)
  want+=(./etc/default/tolvane-bridge ./usr/bin/tolvane-bridge
    ./usr/lib/systemd/system/tolvane-bridge-share@.service
    ./usr/lib/systemd/system/tolvane-bridge-use@.service)
fi
want_files=$(printf '%s\n' "${want[@]}" "$doc_files" | sort)
listing=$(dpkg-deb -c "$deb")
got_files=$(awk '$1 !~ /^d/ {print $6}' <<<"$listing" | sort)
[ "$got_files" = "$want_files" ] || fail "file list: got
$got_files"
for b in "${binaries[@]}"; do
  grep -q "^-rwxr-xr-x root/root .* $b\$" <<<"$listing" || fail "$b is not 0755 root:root"
done
[ "$(awk '$1 ~ /^-..x/ {print $6}' <<<"$listing" | sort)" = \
  "$(printf '%s\n' "${binaries[@]}" | sort)" ] || fail "executable files other than the binaries"
[ "$(dpkg-deb -f "$deb" Package)" = tolvane ] || fail "package name"
# Every link between the shipped pages leads to a shipped file (and heading), as installed.
dpkg-deb -x "$deb" "$WORK/tree"
/usr/bin/python3 "$here/doc_links.py" "$WORK/tree/usr/share/doc/tolvane" ||
  fail "links in the documentation that do not work where it is installed"
[[ "$(dpkg-deb -f "$deb" Depends)" == *libssl3* ]] || fail "Depends lacks libssl3"

ctrl="$WORK/control"
dpkg-deb -e "$deb" "$ctrl"
[ "$(cat "$ctrl/conffiles")" = "$(printf '%s\n' "${conffiles[@]}")" ] ||
  fail "conffiles: $(cat "$ctrl/conffiles")"
for s in postinst prerm postrm; do [ -x "$ctrl/$s" ] || fail "$s missing"; done
if [ "$bridge" = 1 ]; then
  # The group keys' folder is root's alone; usbip is what the bridge connects.
  grep -q '^drwx------ root/root .* ./etc/tolvane-bridge/$' <<<"$listing" ||
    fail "no /etc/tolvane-bridge/ of mode 0700: $(grep tolvane-bridge/ <<<"$listing")"
  [[ "$(dpkg-deb -f "$deb" Recommends)" == *usbip* ]] || fail "Recommends lacks usbip"
fi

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
  all='tolvane.service tolvane-bridge-share@*.service tolvane-bridge-use@*.service'
  [ "$(calls postinst configure 0.0.1)" = "--system daemon-reload;try-restart $all;" ] ||
    fail "upgrade: $(calls postinst configure 0.0.1)"
  [ "$(calls prerm upgrade 0.1.0)" = "" ] || fail "prerm upgrade: $(calls prerm upgrade 0.1.0)"
  [ "$(calls prerm remove)" = "stop $all;" ] || fail "prerm remove: $(calls prerm remove)"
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
# Every unit (a template as its instance "i") verifies without a word, and its exposure, from
# 0 (locked down) to 10 (unprotected), is at most 2.0, which systemd calls "OK".
: >"$WORK/security.txt"
for u in "${units[@]}"; do
  out=$(systemd-analyze verify "/usr/lib/systemd/system/$u" 2>&1) || fail "systemd-analyze verify $u: $out"
  [ -z "$out" ] || fail "systemd-analyze verify warns about $u: $out"
  systemd-analyze security --offline=yes --threshold=20 "/usr/lib/systemd/system/$u" \
    >"$WORK/security-$u.txt" 2>&1 || fail "sandbox exposure of $u: $(tail -1 "$WORK/security-$u.txt")"
  grep -o 'level for .*' "$WORK/security-$u.txt" >>"$WORK/security.txt"
done
[ "$(systemctl is-enabled tolvane.service 2>&1 || true)" = disabled ] ||
  fail "the service was enabled by the install"
[ ! -e /etc/systemd/system/multi-user.target.wants/tolvane.service ] || fail "wants link"
if [ "$bridge" = 1 ]; then
  for mode in share use; do
    u=/usr/lib/systemd/system/tolvane-bridge-$mode@.service
    # The key reaches the bridge as a file that systemd copies for the service alone, never
    # in the unit, on the command line or in the world-readable settings file.
    grep -qx "ExecStart=/usr/bin/tolvane-bridge $mode -key-file %d/key" "$u" ||
      fail "$mode: ExecStart: $(grep ExecStart "$u")"
    grep -qx 'LoadCredential=key:/etc/tolvane-bridge/%i.key' "$u" || fail "$mode: LoadCredential"
    grep -qx 'EnvironmentFile=/etc/default/tolvane-bridge' "$u" || fail "$mode: EnvironmentFile"
    ! grep -q 'TOLVANE_KEY=' "$u" || fail "$mode: a key in the unit"
    grep -qx 'RestartPreventExitStatus=3' "$u" || fail "$mode: restarts after a takeover"
    [ "$(systemctl is-enabled "tolvane-bridge-$mode@x.service" 2>&1 || true)" = disabled ] ||
      fail "tolvane-bridge-$mode@ was enabled by the install"
  done
  grep -qx 'DynamicUser=yes' /usr/lib/systemd/system/tolvane-bridge-share@.service ||
    fail "the share side runs as a fixed user"
  grep -qx 'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK' \
    /usr/lib/systemd/system/tolvane-bridge-use@.service || fail "the use side lacks AF_NETLINK"
  # The settings file only comments the defaults, and names only variables that the bridge
  # reads (its usage text names each option's variable).
  env=/etc/default/tolvane-bridge
  ! grep -Eqv '^(#|$)' "$env" || fail "$env sets values: $(grep -Ev '^(#|$)' "$env")"
  ! grep -q 'TOLVANE_KEY=' "$env" || fail "$env names the key variable"
  usage=$(/usr/bin/tolvane-bridge share -h 2>&1 && /usr/bin/tolvane-bridge use -h 2>&1) ||
    fail "tolvane-bridge share|use -h: $usage"
  for v in $(grep -Eo '^#[A-Z][A-Z0-9_]*=' "$env" | tr -d '#='); do
    grep -q "env $v\b" <<<"$usage" || fail "$env: the bridge reads no $v"
  done
  [ "$(stat -c '%a %U' /etc/tolvane-bridge)" = "700 root" ] || fail "/etc/tolvane-bridge mode"
fi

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

# An upgrade (here the same version over itself) keeps edited settings files and the keys.
echo 'RELAY_PORT=9999' >>/etc/default/tolvane
if [ "$bridge" = 1 ]; then
  echo 'TOLVANE_NAME=desk' >>/etc/default/tolvane-bridge
  (umask 077 && echo 'a key' >/etc/tolvane-bridge/home.key)
fi
dpkg -i --force-confold "$deb" >"$WORK/dpkg2.log" 2>&1 ||
  { cat "$WORK/dpkg2.log" >&2; fail "reinstall failed"; }
grep -qx 'RELAY_PORT=9999' /etc/default/tolvane || fail "the upgrade lost the settings edit"
if [ "$bridge" = 1 ]; then
  grep -qx 'TOLVANE_NAME=desk' /etc/default/tolvane-bridge ||
    fail "the upgrade lost the bridge's settings edit"
  [ -f /etc/tolvane-bridge/home.key ] || fail "the upgrade lost a key"
fi

dpkg -P tolvane >"$WORK/purge.log" 2>&1 || { cat "$WORK/purge.log" >&2; fail "purge failed"; }
for f in /usr/bin/tolvane /usr/bin/tolvane-bridge /etc/default/tolvane /etc/default/tolvane-bridge \
  /etc/tolvane-bridge "${units[@]/#//usr/lib/systemd/system/}"; do
  [ ! -e "$f" ] || fail "$f left after purge"
done
echo "package: ok ($(basename "$deb"), exposure: $(tr '\n' ';' <"$WORK/security.txt"))" >&2
