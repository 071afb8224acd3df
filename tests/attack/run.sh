#!/usr/bin/env bash
# The attack checks: each tests/attack/*_attack.sh drives the Release relay the way a hostile
# client would and fails when the relay lets that client cost other people their service. Each
# script takes the build directory, prints its figures and exits non-zero on a failed check.
#   usage: tests/attack/run.sh [BUILD_DIR]   (BUILD_DIR defaults to build/release)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
build="${1:-build/release}"
status=0
for check in tests/attack/*_attack.sh; do
  [ -e "$check" ] || continue
  echo "== attack: $(basename "$check" .sh)" >&2
  if ! bash "$check" "$build"; then
    echo "attack check failed: $check" >&2
    status=1
  fi
done
exit "$status"
