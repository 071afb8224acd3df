#!/usr/bin/env bash
# The soak run: builds the relay and the soak program (Release) if needed, then runs about two
# minutes of mixed load against the relay binary and fails on any violation (tests/soak/soak.cpp
# says what is checked). Arguments are passed to the soak program, e.g. --no-slow-readers,
# --duration S, --seed N.
#   usage: tests/soak/run.sh [BUILD_DIR] [soak options]   (BUILD_DIR defaults to build/release)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
build="build/release"
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  build="$1"
  shift
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target tolvane tolvane_soak >/dev/null
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
exec "$build/tests/soak/tolvane_soak" --binary "$build/tolvane" "$@"
