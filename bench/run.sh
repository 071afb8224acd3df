#!/usr/bin/env bash
# The relay's benchmark: builds tolvane (Release) and the load program, builds the two comparison
# relays into bench/out/, starts every relay on a free loopback port, runs each scenario against
# direct TCP and every relay in turn (one run, so the ratios hold on a noisy machine), and prints
# one Markdown table with the ratios of tolvane to direct TCP and to each peer. Throughput, round
# trips and fan-out run in rounds, each round against every target in turn, and the table shows
# each figure's median over the rounds: one slow moment of a shared machine then moves no cell.
#
# usage: bench/run.sh [REPO] [options]
#   REPO                 the tolvane checkout (default: the folder above this script)
#   --quick              short runs and a subset of sizes (for trying things out)
#   --scenarios LIST     throughput,latency,fanout,connections,formation,slow-log,slow-reader,
#                        stuck-reader, usbip (the default: all nine), and attack (only when named)
#   --relays LIST        direct,tolvane,beast,node (default: all four)
#   --relay-cpus LIST    CPUs the relays run on (taskset -c; default 0-6 on 15 or more CPUs,
#                        else unpinned; "" for unpinned)
#   --load-cpus LIST     CPUs the load program runs on (default 7-14 likewise)
#   --beast-threads N    the Beast relay's threads (default: the relays' CPUs)
#   --big-groups LIST    relays that also run formation's larger groups (3,000 joining, 5,000
#                        leaving; each takes the Node relay minutes): default tolvane,beast
#   --duration S         seconds per throughput / fan-out run (default 2; quick 0.3)
#   --repeat N           rounds of throughput, round trips and fan-out (default 3; quick 1)
#   --build-dir DIR      where tolvane is built (default REPO/build/release)
#   --no-build           use what is built already
#   --results FILE       also keep the raw result lines (JSON, one per line) in FILE
# Raw results of the last run are in bench/out/results.jsonl.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/.." && pwd)"
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  repo="$(cd "$1" && pwd)"
  shift
fi
quick=0
scenarios="throughput,latency,fanout,connections,formation,slow-log,slow-reader,stuck-reader,usbip"
big_groups="tolvane,beast"
relay_cpus="" relay_cpus_set=0 load_cpus="" load_cpus_set=0 beast_threads=""
relays="direct,tolvane,beast,node"
duration=""
repeat=""
build=""
do_build=1
keep=""
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --scenarios) scenarios="$2"; shift ;;
    --relays) relays="$2"; shift ;;
    --duration) duration="$2"; shift ;;
    --repeat) repeat="$2"; shift ;;
    --build-dir) build="$2"; shift ;;
    --no-build) do_build=0 ;;
    --results) keep="$2"; shift ;;
    --relay-cpus) relay_cpus="$2"; relay_cpus_set=1; shift ;;
    --load-cpus) load_cpus="$2"; load_cpus_set=1; shift ;;
    --beast-threads) beast_threads="$2"; shift ;;
    --big-groups) big_groups="$2"; shift ;;
    -h|--help) sed -n '2,26p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
build="${build:-$repo/build/release}"
# The comparison relays: bench/peers/beast (Boost.Beast) and bench/peers/node-ws (Node's ws).
peers="$here/peers"
out="$repo/bench/out"
mkdir -p "$out"
# What the charts' captions name: when, which commit, which machine.
printf '{"date":"%s","commit":"%s","machine":"%s, %s CPUs, %s"}\n' "$(date -u +%FT%TZ)" \
  "$(git -C "$repo" describe --always --dirty 2>/dev/null || echo unknown)" "$(uname -n)" "$(nproc)" \
  "$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)" >"$out/run.json"
has() { case ",$1," in *",$2,"*) return 0 ;; *) return 1 ;; esac; }

# Many idle connections need many descriptors, in the relays and in the load program: 19,000
# clients and a few more. As root the hard limit can be raised too.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# Relays and load on CPUs of their own, so that the load program's work does not take the
# relay's cores.
if [ "$(nproc)" -ge 15 ]; then
  [ "$relay_cpus_set" = 1 ] || relay_cpus="0-6"
  [ "$load_cpus_set" = 1 ] || load_cpus="7-14"
fi
count_cpus() {  # "0-6,9" -> 8
  local n=0 part
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ "$part" == *-* ]]; then n=$((n + ${part#*-} - ${part%-*} + 1)); else n=$((n + 1)); fi
  done
  echo "$n"
}
pin_relay=() pin_load=()
[ -n "$relay_cpus" ] && pin_relay=(taskset -c "$relay_cpus")
[ -n "$load_cpus" ] && pin_load=(taskset -c "$load_cpus")
if [ -z "$beast_threads" ]; then
  if [ -n "$relay_cpus" ]; then beast_threads="$(count_cpus "$relay_cpus")"; else beast_threads="$(nproc)"; fi
fi

# ---- build ----
if [ "$do_build" = 1 ]; then
  [ -x "$repo/scripts/deps.sh" ] && "$repo/scripts/deps.sh"
  echo "run.sh: building tolvane and the load program in $build" >&2
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  extra=()
  has "$scenarios" usbip && extra=(tolvane-bridge tolvane_usbip_bench)
  cmake --build "$build" --target tolvane tolvane_load "${extra[@]}" -j"$(( $(nproc) > 8 ? 8 : $(nproc) ))" >/dev/null
  if has "$relays" beast && { [ ! -x "$out/beast-relay" ] || [ "$peers/beast/relay.cpp" -nt "$out/beast-relay" ]; }; then
    echo "run.sh: building the Beast relay" >&2
    "$peers/beast/build.sh" "$out/beast-relay"
  fi
  if has "$relays" node; then
    mkdir -p "$out/node-ws"
    if ! cmp -s "$peers/node-ws/package.json" "$out/node-ws/package.json" || [ ! -d "$out/node-ws/node_modules/ws" ]; then
      echo "run.sh: installing the Node ws relay" >&2
      cp "$peers/node-ws/package.json" "$out/node-ws/"
      (cd "$out/node-ws" && npm install --no-audit --no-fund --loglevel=error >/dev/null)
    fi
    cp "$peers/node-ws/relay.js" "$out/node-ws/"
  fi
fi
load="$build/bench/load/tolvane_load"
[ -x "$load" ] || { echo "run.sh: $load is not built" >&2; exit 1; }

# ---- relays ----
declare -A pid port
cleanup() {
  for name in "${!pid[@]}"; do kill "${pid[$name]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start_relay() {  # name [slow-log]: with slow-log its standard error goes to a reader of 256 KiB/s
  local name="$1" p log="$out/$1.log"
  p="$("$load" free-port)"
  local cmd=()
  case "$name" in
    tolvane) cmd=("${pin_relay[@]}" "$build/tolvane" -addr 127.0.0.1 -port "$p") ;;
    beast) cmd=("${pin_relay[@]}" "$out/beast-relay" --port "$p" --threads "$beast_threads") ;;
    node) cmd=("${pin_relay[@]}" node "$out/node-ws/relay.js" --port "$p") ;;
  esac
  if [ "${2:-}" = slow-log ]; then
    "${cmd[@]}" 2> >(exec "${pin_load[@]}" "$load" drain --rate 256 >"$out/$name.slow-log.log") &
  else
    "${cmd[@]}" 2>"$log" &
  fi
  pid[$name]=$!
  port[$name]=$p
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then return 0; fi
    kill -0 "${pid[$name]}" 2>/dev/null || break
    sleep 0.05
  done
  echo "run.sh: $name did not start; see $out/$name.log" >&2
  exit 1
}
stop_relay() {  # name
  kill "${pid[$1]}" 2>/dev/null || true
  wait "${pid[$1]}" 2>/dev/null || true
  unset "pid[$1]"
}

targets=()
for r in direct tolvane beast node; do has "$relays" "$r" && targets+=("$r"); done
for r in "${targets[@]}"; do [ "$r" = direct ] || start_relay "$r"; done

if [ "$quick" = 1 ]; then
  tp=(--duration "${duration:-0.3}" --sizes 64,16k,1m --dirs one)
  lat=(--rounds 500)
  fan=(--duration "${duration:-0.3}" --fanout-rounds 200)
  conns=(500)
  form=(200 600)
  leave=(1000)
  slowlog=(--log-duration 3)
  slow=(--slow-duration "${duration:-3}")
  stuck=(--stuck-duration 12)
  repeat="${repeat:-1}"
else
  tp=(--duration "${duration:-2}")
  lat=(--rounds 5000)
  fan=(--duration "${duration:-2}" --fanout-rounds 2000)
  if [ "${CI:-}" = true ]; then conns=(2000); else conns=(2000 10000 19000); fi
  form=(1000 3000)
  leave=(5000)
  slowlog=(--log-duration 10)
  slow=(--slow-duration 10)
  stuck=(--stuck-duration 15)
  repeat="${repeat:-3}"
fi
case "$repeat" in '' | *[!0-9]* | 0) echo "run.sh: --repeat wants a count of rounds" >&2; exit 2 ;; esac

results="$out/results.jsonl"
: >"$results"
status=0
run_load() {  # target scenario args...
  local target="$1" scenario="$2"
  shift 2
  local where=(--direct --label direct)
  [ "$target" = direct ] || where=(--port "${port[$target]}" --label "$target")
  echo "run.sh: $scenario against $target$round_tag ($(date -u +%T))" >&2
  "${pin_load[@]}" "$load" "$scenario" "${where[@]}" "$@" | tee -a "$results" >&2 || status=1
}

for scenario in throughput latency fanout connections formation slow-log slow-reader stuck-reader attack; do
  has "$scenarios" "$scenario" || continue
  rounds=1
  case "$scenario" in throughput | latency | fanout) rounds="$repeat" ;; esac
  for ((round = 1; round <= rounds; round++)); do
    round_tag=""
    [ "$rounds" = 1 ] || round_tag=", round $round of $rounds"
    for target in "${targets[@]}"; do
      case "$scenario" in
        throughput) run_load "$target" throughput "${tp[@]}" ;;
        latency) run_load "$target" latency "${lat[@]}" ;;
        fanout) run_load "$target" fanout "${fan[@]}" ;;
        slow-reader) run_load "$target" slow-reader "${slow[@]}" ;;
        stuck-reader)
          # Plain TCP has no group to leave and no relay to hold up.
          [ "$target" = direct ] || run_load "$target" stuck-reader "${stuck[@]}"
          ;;
        connections)
          [ "$target" = direct ] && continue
          # A fresh process for each count, so that memory and threads count only its clients.
          for n in "${conns[@]}"; do
            stop_relay "$target"
            start_relay "$target"
            run_load "$target" connections --clients "$n" --pid "${pid[$target]}"
          done
          ;;
        formation)
          # A fresh process for each group, so that one group's departures do not meet the next.
          [ "$target" = direct ] && continue
          for n in "${form[@]}"; do
            [ "$n" = "${form[0]}" ] || has "$big_groups" "$target" || continue
            stop_relay "$target"
            start_relay "$target"
            run_load "$target" formation --form "$n" --leave ""
          done
          for n in "${leave[@]}"; do
            has "$big_groups" "$target" || continue
            stop_relay "$target"
            start_relay "$target"
            run_load "$target" formation --form "" --leave "$n"
          done
          ;;
        slow-log)
          [ "$target" = direct ] && continue
          stop_relay "$target"
          start_relay "$target" slow-log
          run_load "$target" slow-log "${slowlog[@]}"
          stop_relay "$target"
          start_relay "$target"
          ;;
        attack)
          # A fresh process for each, so that its peak memory is the attack's.
          [ "$target" = direct ] && continue
          for kind in broadcast names pings; do
            stop_relay "$target"
            start_relay "$target"
            run_load "$target" attack --attack "$kind" --pid "${pid[$target]}"
          done
          ;;
      esac
    done
  done
done
# USB/IP (bench/usbip): the program starts its own relay and bridges, on the relays' CPUs, and
# runs each case straight over TCP ("direct") and through them ("tolvane"), in rounds.
if has "$scenarios" usbip; then
  usbip_args=(--relay "$build/tolvane" --bridge "$build/tolvane-bridge")
  if [ "$quick" = 1 ]; then usbip_args+=(--duration "${duration:-0.3}"); else usbip_args+=(--duration "${duration:-2}"); fi
  [ -z "$relay_cpus" ] || usbip_args+=(--relay-cpus "$relay_cpus" --bridge-cpus "$relay_cpus")
  for ((round = 1; round <= repeat; round++)); do
    echo "run.sh: usbip, round $round of $repeat ($(date -u +%T))" >&2
    "${pin_load[@]}" "$build/bench/usbip/tolvane_usbip_bench" "${usbip_args[@]}" | tee -a "$results" >&2 || status=1
  done
fi
[ -n "$keep" ] && cp "$results" "$keep"

# ---- table ----
python3 - "$results" <<'EOF'
import json, statistics, sys

rows = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
targets = [t for t in ["direct", "tolvane", "beast", "node"] if any(r["target"] == t for r in rows)]
peers = [t for t in targets if t != "tolvane"]

def size_name(n):
    return f"{n // 1048576} MiB" if n >= 1048576 else f"{n // 1024} KiB" if n >= 1024 else f"{n} B"

cases = {}   # case name -> {target: ([value of each round], unit, higher_is_better)}
order = []
def put(name, target, value, unit, higher):
    if name not in cases:
        cases[name] = {}
        order.append(name)
    cases[name].setdefault(target, ([], unit, higher))[0].append(value)

failed = []
for r in rows:
    if not r.get("ok", False):
        failed.append(r)
    t, s = r["target"], r["scenario"]
    if s == "throughput":
        base = f"throughput {r['tunnels']}×{size_name(r['size'])} {'both ways' if r['dir'] == 'both' else 'one way'}"
        if r["size"] < 1024:
            put(base + " (k frames/s)", t, r.get("frames_s", 0) / 1e3, "k/s", True)
        else:
            put(base + " (MB/s)", t, r.get("mb_s", 0), "MB/s", True)
    elif s == "latency":
        for q in ("p50", "p99", "max"):
            put(f"round trip {size_name(r['size'])} {q} (µs)", t, r.get(q + "_us", 0), "µs", False)
    elif s == "fanout":
        base = f"fan-out to {r['members']}, {size_name(r.get('size', 254))}"
        put(f"{base}, {r.get('window', 64)} in flight: deliveries (k/s)", t,
            r.get("deliveries_s", 0) / 1e3, "k/s", True)
        put(f"{base}, one in flight: deliveries (k/s)", t, r.get("one_deliveries_s", 0) / 1e3,
            "k/s", True)
        put(f"{base}, one in flight: p50 to last member (µs)", t, r.get("p50_us", 0), "µs", False)
        put(f"{base}, one in flight: p99 to last member (µs)", t, r.get("p99_us", 0), "µs", False)
    elif s in ("formation", "leave"):
        n = r["clients"]
        what = f"{n} clients join one group" if s == "formation" else f"{n} members leave one group at once"
        key = "form_s" if s == "formation" else "leave_s"
        put(f"{what}: {'formed' if s == 'formation' else 'all told'} in (s)", t, r.get(key, 0), "s", False)
        put(f"{what}: other group's tunnel worst round trip (ms)", t, r.get("tunnel_worst_ms", 0), "ms", False)
        put(f"{what}: registration elsewhere worst (ms)", t, r.get("reg_worst_ms", 0), "ms", False)
    elif s == "slow_log":
        what = "log read at 256 KiB/s, unknown types flooding"
        put(f"{what}: other group's tunnel worst round trip (ms)", t, r.get("tunnel_worst_ms", 0), "ms", False)
        put(f"{what}: registration elsewhere worst (ms)", t, r.get("reg_worst_ms", 0), "ms", False)
        put(f"{what}: unknown messages written by the client (k/s)", t, r.get("unknown_s", 0) / 1e3, "k/s", None)
    elif s == "attack":
        what = {"broadcast": "attack: 500 non-readers, 8 × 1 MiB device lists",
                "names": "attack: 4 joins named with 0.875 MiB of '<', 500 non-readers",
                "pings": "attack: 300 clients pinging, never reading pongs"}[r["attack"]]
        put(f"{what}: peak RSS (MiB)", t, r.get("peak_rss_mib", 0), "MiB", False)
        put(f"{what}: other group's tunnel worst round trip (ms)", t, r.get("tunnel_worst_ms", 0), "ms", False)
        yes = lambda k: "yes" if r.get(k) else "no"
        put(f"{what}: relay / reading members alive", t, f"{yes('relay_alive')} / {yes('readers_alive')}", "", None)
    elif s in ("slow_reader", "stuck_reader"):
        what = "slow reader" if s == "slow_reader" else "stuck reader"
        if t != "direct":
            for q in ("p50", "p99", "max"):
                put(f"{what}: join in another group {q} (ms)", t, r.get(f"join_{q}_ms", 0), "ms", False)
        put(f"{what}: unrelated tunnel's worst 0.5 s (MB/s)", t, r.get("fast_worst_mb_s", 0), "MB/s", True)
        put(f"{what}: unrelated tunnel's worst 0.5 s ÷ median", t, r.get("fast_worst_frac", 0), "", True)
        if s == "stuck_reader":
            d = r.get("dropped_s", -1)
            put(f"{what}: dropped after (s)", t, f"{d:.1f}" if d >= 0 else "not dropped", "s", None)
    elif s == "usbip_bulk":
        put(f"USB/IP bulk {r['dir'].upper()}, {size_name(r['size'])} URBs, {r['in_flight']} in flight (MB/s)",
            t, r.get("mb_s", 0), "MB/s", True)
    elif s == "usbip_rtt":
        what = f"USB/IP round trip, {size_name(r['size'])} IN, one in flight"
        put(f"{what} (k/s)", t, r.get("rtt_s", 0) / 1e3, "k/s", True)
        put(f"{what}: p50 (µs)", t, r.get("p50_us", 0), "µs", False)
        put(f"{what}: p99 (µs)", t, r.get("p99_us", 0), "µs", False)
    elif s == "connections":
        n = r["clients"]
        put(f"{n} idle clients: registrations/s", t, r.get("reg_s", 0), "/s", True)
        if "kb_per_conn" in r:
            put(f"{n} idle clients: anonymous resident KiB per connection (RssAnon)", t,
                r["kb_per_conn"], "KiB", False)
            put(f"{n} idle clients: resident KiB per connection", t,
                r.get("rss_kb_per_conn", r["kb_per_conn"]), "KiB", False)
            put(f"{n} idle clients: threads (before → after)", t,
                f"{r['threads_before']} → {r['threads_after']}", "", None)

rounds = max(len(v[0]) for c in cases.values() for v in c.values()) if cases else 1
for c in cases.values():
    for t, (vals, unit, higher) in c.items():
        # A figure measured in rounds is their median; a text (threads, "not dropped") the last.
        value = vals[-1] if isinstance(vals[-1], str) else statistics.median(vals)
        c[t] = (value, unit, higher)

def fmt(v):
    if isinstance(v, str):
        return v
    return f"{v:,.0f}" if abs(v) >= 100 else f"{v:.3g}" if abs(v) >= 1 else f"{v:.2f}"

head = ["scenario"] + targets
if "tolvane" in targets:
    head += [f"tolvane ÷ {p}" for p in peers]
print("| " + " | ".join(head) + " |")
print("|" + "---|" * len(head))
for name in order:
    c = cases[name]
    line = [name] + [fmt(c[t][0]) if t in c else "–" for t in targets]
    if "tolvane" in targets:
        for p in peers:
            a, b = c.get("tolvane"), c.get(p)
            if a and b and a[2] is not None and not isinstance(a[0], str) and b[0]:
                line.append(f"{a[0] / b[0]:.2f}")
            else:
                line.append("–")
    print("| " + " | ".join(line) + " |")
print()
print("Ratios are tolvane's figure divided by the other's: above 1 is better for rates, "
      "below 1 is better for times and memory. MB = 10^6 bytes; a frame's size is the whole "
      "binary message (16-byte tunnel id included).")
if rounds > 1:
    print(f"Throughput, round trips and fan-out: the median of {rounds} rounds, each against "
          "every target in turn.")
for r in failed:
    print(f"\nFAILED: {r['scenario']} against {r['target']}: {r.get('error', 'lost or corrupted data')}")
EOF
# SVG charts of this run (bench/charts.py), when Debian's python3-matplotlib is there.
if /usr/bin/python3 -c 'import matplotlib' 2>/dev/null; then
  /usr/bin/python3 "$here/charts.py" "$results" --run "$out/run.json" --out "$out/charts" || status=1
else
  echo "run.sh: no charts (install python3-matplotlib for bench/charts.py)" >&2
fi
exit "$status"
