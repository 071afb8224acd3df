#!/usr/bin/env bash
# Checks that what the relay needs to build is present: g++, CMake, libcrypto's headers and
# Boost's (the bridge is built on Boost.Beast). With --test, also what the tests need:
# GoogleTest and GoogleMock, Google Benchmark, Prometheus (promtool and a server, for the metrics
# checks) and Python's websockets. As root, installs what is missing from Debian's packages;
# otherwise stops with the names of the packages to install.
#
#   scripts/deps.sh          # the build's needs (scripts/run.sh)
#   scripts/deps.sh --test   # the build's and the tests' (scripts/test.sh)
set -euo pipefail

missing=()
command -v g++ >/dev/null 2>&1 || missing+=(g++)
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
has_header() { echo "#include <$1>" | g++ -std=c++20 -x c++ -E - >/dev/null 2>&1; }
if command -v g++ >/dev/null 2>&1; then
  has_header openssl/sha.h || missing+=(libssl-dev)
  # The bridge's WebSocket and TLS client (Boost.Beast and Boost.Asio, header-only).
  has_header boost/beast/websocket.hpp || missing+=(libboost-dev)
fi
if [ "${1:-}" = --test ]; then
  if command -v g++ >/dev/null 2>&1; then
    has_header gtest/gtest.h || missing+=(libgtest-dev)
    has_header gmock/gmock.h || missing+=(libgmock-dev)
    has_header benchmark/benchmark.h || missing+=(libbenchmark-dev)
  fi
  # promtool and a Prometheus server for the metrics checks (tests/metrics/run.sh).
  command -v promtool >/dev/null 2>&1 || missing+=(prometheus)
  # Python's websockets, with which the example client (examples/run.sh) drives the relay, and
  # the usbip command, which the bridge tests run against the use-bridge.
  /usr/bin/python3 -c 'import websockets' 2>/dev/null || missing+=(python3-websockets)
  [ -x /usr/sbin/usbip ] || command -v usbip >/dev/null 2>&1 || missing+=(usbip)
fi
[ "${#missing[@]}" -eq 0 ] && exit 0

if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "deps.sh: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y "${missing[@]}" >/dev/null 2>&1 ||
    { apt-get update >/dev/null && apt-get install -y "${missing[@]}" >/dev/null; }
else
  echo "deps.sh: missing; install these Debian packages: ${missing[*]}" >&2
  exit 1
fi
