#!/usr/bin/env bash
# Builds the relay (Release, in build/release) and starts it with its defaults; arguments go to
# the relay. Needs only what the build needs (scripts/deps.sh without --test). The relay runs in
# the foreground, logging to standard error; Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/deps.sh
echo "run.sh: configuring build/release" >&2
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
echo "run.sh: building the relay" >&2
cmake --build build/release --target tolvane -j"$(nproc)"
echo "run.sh: starting build/release/tolvane $*" >&2
exec build/release/tolvane "$@"
