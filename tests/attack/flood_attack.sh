#!/usr/bin/env bash
# A sharer streams tiny device lists ({"type":"device_list"}) into its own group of members
# that read everything, while tunnels in other groups (set up one after another, so that one
# shares the sharer's loop) keep round trips going and /health is asked every 10 ms. Without a
# bound on what one turn of a loop hands out, one 64 KiB read of ~2,300 lists written to every
# member holds the sharer's loop for over a second; the check fails when the worst round trip or
# /health takes longer than BOUND_MS.
#   usage: tests/attack/flood_attack.sh [BUILD_DIR]     (default build/release)
#   FLOOD_MEMBERS (1000), FLOOD_SECONDS (5), BOUND_MS (250) change the run.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
build=${1:-build/release}
load=$build/bench/load/tolvane_load
members=${FLOOD_MEMBERS:-1000}
seconds=${FLOOD_SECONDS:-5}
bound=${BOUND_MS:-250}
for f in "$build/tolvane" "$load"; do
  [ -x "$f" ] || { echo "flood: $f is not built" >&2; exit 1; }
done
# The relay on ports of its own, stopped at exit (tests/attack/lib.sh).
. tests/attack/lib.sh
start_relay
port=$relay_port
"$load" attack --port "$port" --label tolvane --attack flood --flood-members "$members" \
  --attack-limit "$seconds" >"$work/result.json" || true
cat "$work/result.json"
python3 - "$work/result.json" "$bound" <<'PY'
import json, sys
lines = [l for l in open(sys.argv[1]) if l.startswith("{")]
if not lines:
    sys.exit("flood: no result from the load program")
r = json.loads(lines[-1])
bound = float(sys.argv[2])
fails = []
if not r.get("ok"):
    fails.append("the run failed: " + r.get("error", "?"))
for key in ("tunnel_worst_ms", "health_worst_ms"):
    if r.get(key, float("inf")) > bound:
        fails.append("%s %.0f ms over %.0f ms" % (key, r.get(key, float("inf")), bound))
if r.get("delivered", 0) == 0:
    fails.append("the members got no list")
if fails:
    sys.exit("flood: " + "; ".join(fails))
print("flood: worst round trip %.1f ms, /health %.1f ms, %d lists delivered (bound %.0f ms)"
      % (r["tunnel_worst_ms"], r["health_worst_ms"], r["delivered"], bound))
PY
