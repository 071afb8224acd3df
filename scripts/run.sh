#!/usr/bin/env bash
# Builds the relay (Release) and starts it with its defaults; arguments go to the relay.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target tolvane -j"$(nproc)" >/dev/null
exec build/release/tolvane "$@"
