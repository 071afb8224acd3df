#!/usr/bin/env bash
# With idle clients connected, one connection per loop pipelines 2,000 GET /metrics on the
# metrics listener (and as many GET /health on the main port) and never reads, while tunnels in
# other groups keep round trips going and /health is asked every 10 ms. A scrape that lists
# /proc/self/fd on a loop thread, served back to back for every pipelined request, stalls the
# loops for seconds; the check fails when the worst round trip or /health takes longer than
# BOUND_MS.
#   usage: tests/attack/scrape_attack.sh [BUILD_DIR]     (default build/release)
#   SCRAPE_CLIENTS (3000), SCRAPE_SECONDS (5), BOUND_MS (400) change the run.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
build=${1:-build/release}
load=$build/bench/load/tolvane_load
clients=${SCRAPE_CLIENTS:-3000}
seconds=${SCRAPE_SECONDS:-5}
bound=${BOUND_MS:-400}
for f in "$build/tolvane" "$load"; do
  [ -x "$f" ] || { echo "scrape: $f is not built" >&2; exit 1; }
done
# The relay on ports of its own, stopped at exit (tests/attack/lib.sh).
. tests/attack/lib.sh
start_relay
port=$relay_port
mport=$metrics_port
status=0
for target in "--scrape-port $mport" "--scrape-path /health"; do
  # shellcheck disable=SC2086
  "$load" attack --port "$port" --label tolvane --attack scrape --clients "$clients" \
    --attack-limit "$seconds" $target >"$work/result.json" || true
  cat "$work/result.json"
  python3 - "$work/result.json" "$bound" <<'PY' || status=1
import json, sys
lines = [l for l in open(sys.argv[1]) if l.startswith("{")]
if not lines:
    sys.exit("scrape: no result from the load program")
r = json.loads(lines[-1])
bound = float(sys.argv[2])
fails = []
if not r.get("ok"):
    fails.append("the run failed: " + r.get("error", "?"))
for key in ("tunnel_worst_ms", "health_worst_ms"):
    if r.get(key, float("inf")) > bound:
        fails.append("%s %.0f ms over %.0f ms" % (key, r.get(key, float("inf")), bound))
if r.get("health_count", 0) == 0:
    fails.append("/health never answered")
name = "scrape %s" % r.get("path", "?")
if fails:
    sys.exit(name + ": " + "; ".join(fails))
print("%s: worst round trip %.1f ms, /health %.1f ms (bound %.0f ms)"
      % (name, r["tunnel_worst_ms"], r["health_worst_ms"], bound))
PY
done
exit "$status"
