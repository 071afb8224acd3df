#!/usr/bin/env bash
# Builds and runs every test: a Release build, an AddressSanitizer+UndefinedBehaviorSanitizer
# build and a ThreadSanitizer build, each through CTest, with a check of the Release binaries'
# hardening; then the benchmark's smoke run, the deployment checks, the metrics checks, the
# attack checks (tests/attack, about 1 min), the example client, the real kernel's USB/IP in a
# QEMU guest (tests/qemu, about 1 min), the fuzz targets (scripts/fuzz.sh, about 70 s) and the
# soak test (about 2 min).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/deps.sh --test
jobs="$(nproc)"

run_suite() {  # name build-type sanitizers
  local dir="build/$1" tools=ON
  [ -z "$3" ] || tools=OFF  # the soak and benchmark programs run from the Release build only
  echo "== $1: configure and build" >&2
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$2" -DTOLVANE_SANITIZE="$3" \
    -DTOLVANE_BUILD_TOOLS="$tools" >/dev/null
  cmake --build "$dir" -j"$jobs"
  echo "== $1: test" >&2
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 600
}

run_suite release Release ""
echo "== release: hardening of the relay and bridge binaries" >&2
scripts/check-hardening.sh build/release/tolvane
scripts/check-hardening.sh build/release/tolvane-bridge
LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp ${LSAN_OPTIONS:-}" \
  run_suite asan RelWithDebInfo "address,undefined"
TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" run_suite tsan RelWithDebInfo "thread"
if [ -x bench/smoke.sh ]; then
  echo "== benchmark smoke run" >&2
  bench/smoke.sh build/release
fi
tests/deploy/run.sh build/release  # package, nginx, real clients; TOLVANE_SKIP_DEPLOY=1 skips
tests/metrics/run.sh build/release  # promtool and a Prometheus server against the relay
tests/attack/run.sh build/release  # hostile clients against the relay (tests/attack/)
examples/run.sh build/release  # the example client's whole session against the built relay
tests/qemu/run.sh build/release  # the real kernel's USB/IP in a QEMU guest; TOLVANE_SKIP_QEMU=1 skips
scripts/fuzz.sh  # the libFuzzer targets, about 60 s; TOLVANE_SKIP_FUZZ=1 skips
if [ "${TOLVANE_SKIP_SOAK:-0}" != 1 ]; then
  echo "== soak run (about 2 min; TOLVANE_SKIP_SOAK=1 skips it)" >&2
  tests/soak/run.sh build/release
fi
echo "== all tests passed" >&2
