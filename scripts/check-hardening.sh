#!/usr/bin/env bash
# Checks that a built binary carries the hardening of a Debian package build: a position-
# independent executable, full RELRO (a GNU_RELRO segment and BIND_NOW), the stack protector
# (it calls __stack_chk_fail) and _FORTIFY_SOURCE (it calls fortified *_chk functions).
# usage: scripts/check-hardening.sh BINARY   (takes well under a second)
set -euo pipefail
bin="${1:?usage: check-hardening.sh BINARY}"
fail=0
check() {  # description, then a command that succeeds when the property holds
  local what="$1"
  shift
  if "$@" >/dev/null 2>&1; then
    echo "check-hardening: $what: yes" >&2
  else
    echo "check-hardening: $what: NO" >&2
    fail=1
  fi
}
headers="$(readelf -hW "$bin")"
dynamic="$(readelf -dW "$bin")"
segments="$(readelf -lW "$bin")"
symbols="$(readelf --dyn-syms -W "$bin")"
check "position-independent executable" grep -q 'Type:[[:space:]]*DYN' <<<"$headers"
check "read-only relocations (relro)" grep -q 'GNU_RELRO' <<<"$segments"
check "immediate binding (now)" grep -Eq 'BIND_NOW|FLAGS.*[[:space:]]NOW' <<<"$dynamic"
check "stack protector" grep -q '__stack_chk_fail' <<<"$symbols"
check "fortified functions" grep -Eq '__[a-z0-9_]+_chk(@|[[:space:]]|$)' <<<"$symbols"
exit "$fail"
