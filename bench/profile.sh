#!/usr/bin/env bash
# Where the relay's time goes while it carries one kind of tunnel traffic, per thread: starts the
# Release relay pinned to the relays' CPUs, runs the load program's throughput scenario against
# it (one size, one direction) pinned to the load CPUs, and meanwhile
#   1. counts per thread for --window seconds: CPU time, context switches, migrations and the
#      data path's system calls (perf stat --per-thread with syscall tracepoints), and the bytes
#      and calls of read/readv (/proc/PID/task/TID/io);
#   2. samples call stacks for --window seconds (perf record -g);
#   3. with --strace, counts system calls with strace -c -f for 3 s (slows the relay a lot).
# Prints per thread: share of a core, syscalls per frame, bytes per read, and the top symbols of
# every busy thread ([k] kernel, [.] user). Raw files stay in --out.
#
# usage: bench/profile.sh [options]
#   --size N           frame size, the whole binary message (64, 1k, 16k, 64k, 1m; default 16k)
#   --dir one|both     one way or both ways (default one)
#   --tunnels N        tunnels at once (default 1)
#   --window S         seconds of each measurement (default 5)
#   --top N            symbols listed per busy thread (default 25)
#   --relay-cpus LIST  CPUs of the relay (default 0-6 on 15 or more CPUs, else unpinned)
#   --load-cpus LIST   CPUs of the load program (default 7-14 likewise)
#   --build-dir DIR    where tolvane and the load program are built (default build/release)
#   --out DIR          raw files (default bench/out/profile-SIZE-DIR)
#   --strace           also count system calls with strace -c -f for 3 s
#   --no-record        skip perf record (counts only)
# Needs perf (Debian's linux-perf); tolvane and tolvane_load built already.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/.." && pwd)"
size=16k dir=one tunnels=1 window=5 top=25 build="" out="" do_strace=0 do_record=1
relay_cpus="" relay_cpus_set=0 load_cpus="" load_cpus_set=0
while [ $# -gt 0 ]; do
  case "$1" in
    --size) size="$2"; shift ;;
    --dir) dir="$2"; shift ;;
    --tunnels) tunnels="$2"; shift ;;
    --window) window="$2"; shift ;;
    --top) top="$2"; shift ;;
    --relay-cpus) relay_cpus="$2"; relay_cpus_set=1; shift ;;
    --load-cpus) load_cpus="$2"; load_cpus_set=1; shift ;;
    --build-dir) build="$2"; shift ;;
    --out) out="$2"; shift ;;
    --strace) do_strace=1 ;;
    --no-record) do_record=0 ;;
    -h|--help) sed -n '2,25p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "profile.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
case "$dir" in one | both) ;; *) echo "profile.sh: --dir is one or both" >&2; exit 2 ;; esac
bytes() {  # 16k -> 16384
  local v="${1,,}"
  case "$v" in
    *k) echo $((${v%k} * 1024)) ;;
    *m) echo $((${v%m} * 1048576)) ;;
    *) echo "$v" ;;
  esac
}
size_b="$(bytes "$size")"
build="${build:-$repo/build/release}"
out="${out:-$repo/bench/out/profile-$size-$dir}"
mkdir -p "$out"
command -v perf >/dev/null || { echo "profile.sh: perf is missing (apt-get install linux-perf)" >&2; exit 1; }
load="$build/bench/load/tolvane_load"
for f in "$build/tolvane" "$load"; do
  [ -x "$f" ] || { echo "profile.sh: $f is not built" >&2; exit 1; }
done
if [ "$(nproc)" -ge 15 ]; then
  [ "$relay_cpus_set" = 1 ] || relay_cpus="0-6"
  [ "$load_cpus_set" = 1 ] || load_cpus="7-14"
fi
pin_relay=() pin_load=()
[ -n "$relay_cpus" ] && pin_relay=(taskset -c "$relay_cpus")
[ -n "$load_cpus" ] && pin_load=(taskset -c "$load_cpus")

relay="" loadpid=""
cleanup() {
  [ -z "$loadpid" ] || kill "$loadpid" 2>/dev/null || true
  [ -z "$relay" ] || kill "$relay" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

port="$("$load" free-port)"
"${pin_relay[@]}" "$build/tolvane" -addr 127.0.0.1 -port "$port" 2>"$out/relay.log" &
relay=$!
for _ in $(seq 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  kill -0 "$relay" 2>/dev/null || { echo "profile.sh: the relay did not start; see $out/relay.log" >&2; exit 1; }
  sleep 0.05
done

warm=1.5
total="$(python3 -c "print($warm + $window * (1 + $do_record) + 3 * $do_strace + 1.5)")"
uptime >"$out/uptime.txt"
"${pin_load[@]}" "$load" throughput --port "$port" --label tolvane --tunnels "$tunnels" \
  --sizes "$size_b" --dirs "$dir" --duration "$total" >"$out/load.jsonl" 2>"$out/load.log" &
loadpid=$!
sleep "$warm"

io_snapshot() {  # file: one line per thread: tid comm rchar syscr utime stime
  local t
  {
  date +%s.%N
  for t in /proc/"$relay"/task/*; do
    local tid="${t##*/}" comm rchar syscr
    comm="$(cat "$t/comm" 2>/dev/null)" || continue
    rchar="$(sed -n 's/^rchar: //p' "$t/io" 2>/dev/null)"
    syscr="$(sed -n 's/^syscr: //p' "$t/io" 2>/dev/null)"
    # utime and stime: fields 14 and 15 of stat, after the parenthesised name.
    read -r -a st <<<"$(sed 's/^.*) //' "$t/stat")"
    echo "$tid $comm ${rchar:-0} ${syscr:-0} ${st[11]} ${st[12]}"
  done
  } >"$1"
}

events=task-clock,context-switches,cpu-migrations
for s in read readv sendmsg write epoll_wait futex; do events+=",syscalls:sys_enter_$s"; done
io_snapshot "$out/io-before.txt"
perf stat --per-thread -x, -p "$relay" -e "$events" -o "$out/perf-stat.csv" -- sleep "$window" \
  2>"$out/perf-stat.log"
io_snapshot "$out/io-after.txt"
if [ "$do_record" = 1 ]; then
  perf record -g -o "$out/perf.data" -p "$relay" -- sleep "$window" 2>"$out/perf-record.log"
fi
if [ "$do_strace" = 1 ]; then
  timeout -s INT 3 strace -c -f -p "$relay" -o "$out/strace.txt" 2>/dev/null || true
fi
wait "$loadpid" || echo "profile.sh: the load program failed; see $out/load.log" >&2
loadpid=""
uptime >>"$out/uptime.txt"

if [ "$do_record" = 1 ]; then
  perf report -i "$out/perf.data" --no-children --sort comm,tid,sym --stdio -g none \
    >"$out/report-all.txt" 2>/dev/null
  perf report -i "$out/perf.data" --no-children --sort comm,tid,sym --stdio \
    >"$out/report-all-graph.txt" 2>/dev/null
fi

python3 "$here/profile_report.py" "$out" "$size_b" "$dir" "$window" "$top" "$do_record"
if [ "$do_strace" = 1 ] && [ -s "$out/strace.txt" ]; then
  echo
  echo "strace -c -f (3 s, slows the relay):"
  head -20 "$out/strace.txt"
fi
