#!/usr/bin/env bash
# Deployment and interoperability checks, run by scripts/test.sh after the test suites:
#   package  the Debian package: contents, maintainer scripts, dpkg -i, the systemd unit
#   syscalls the system calls and socket families the relay uses, against the unit's filter
#   interop  whole sessions with Node's ws and Python's websockets over ws://
#   nginx    the TLS and sharding sites of deploy/nginx/ before three relays, over wss://
#   bridge-tls  the bridges over wss:// through the TLS site, with a test CA (when the sources
#               have the bridge)
#
#   tests/deploy/run.sh [BUILD_DIR]      (default build/release; builds the relay there)
#
# Needs root: it installs what it uses (nginx, openssl, curl, strace, python3-websockets, systemd,
# usbip, Node's ws) and installs and purges the package. Skipped without root, or with
# TOLVANE_SKIP_DEPLOY=1. Takes about 10 s once the packages are on the machine.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
root=$PWD
build=${1:-build/release}

if [ "${TOLVANE_SKIP_DEPLOY:-}" = 1 ]; then
  echo "== deploy: skipped (TOLVANE_SKIP_DEPLOY=1)" >&2
  exit 0
fi
if [ "$(id -u)" != 0 ]; then
  echo "== deploy: skipped: needs root (it installs packages and runs dpkg -i);" \
    "run as root, or set TOLVANE_SKIP_DEPLOY=1 to silence this" >&2
  exit 0
fi

echo "== deploy: tools" >&2
missing=()
command -v nginx >/dev/null || missing+=(nginx)
command -v openssl >/dev/null || missing+=(openssl)
command -v curl >/dev/null || missing+=(curl)
command -v strace >/dev/null || missing+=(strace)
command -v usbip >/dev/null || missing+=(usbip)
command -v systemd-analyze >/dev/null || missing+=(systemd)
command -v dpkg-shlibdeps >/dev/null || missing+=(dpkg-dev)
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
/usr/bin/python3 -c 'import websockets' 2>/dev/null || missing+=(python3-websockets)
if [ "${#missing[@]}" -gt 0 ]; then
  echo "deploy: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null 2>&1 ||
    { apt-get update >/dev/null && apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null; }
fi
node_dir="$root/build/interop-node"
if [ ! -f "$node_dir/node_modules/ws/package.json" ]; then
  npm install --prefix "$node_dir" --no-package-lock --no-save --no-audit --no-fund \
    --loglevel=error ws@8 >/dev/null
fi
export NODE_PATH="$node_dir/node_modules"

# The programs as the package will hold them (nothing to do after scripts/test.sh's build).
targets=(tolvane)
[ -d cmd/tolvane-bridge ] && targets+=(tolvane-bridge)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target "${targets[@]}" -j"$(nproc)" >/dev/null

work=$(mktemp -d /tmp/tolvane-deploy.XXXXXX)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0
run_check() {  # run_check NAME SCRIPT ARGS...
  local name=$1
  shift
  mkdir -p "$work/$name"
  echo "== deploy: $name" >&2
  if "$@" "$work/$name"; then
    passed=$((passed + 1))
  else
    echo "deploy: $name FAILED" >&2
    failed=$((failed + 1))
  fi
}
start=$SECONDS
run_check package tests/deploy/package.sh "$build"
run_check syscalls tests/deploy/syscalls.sh "$build/tolvane"
run_check interop tests/interop/run.sh "$build/tolvane"
run_check nginx tests/deploy/nginx.sh "$build/tolvane"
if [ -d cmd/tolvane-bridge ]; then
  run_check bridge-tls tests/deploy/bridge_tls.sh "$build/tolvane" "$build/tolvane-bridge"
fi
echo "== deploy: $((SECONDS - start)) s" >&2
echo "== deploy: $passed checks passed, $failed failed" >&2
[ "$failed" = 0 ]
