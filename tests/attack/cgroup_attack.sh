#!/usr/bin/env bash
# The memory budget follows the relay's own control group: the relay is moved into a group of
# its own limited to 1 GiB, then 512 MiB, and its budget must become a quarter of each within
# 15 s (it reads the limit again every 5 s), so that the budget acts before the OOM killer.
# cgroup v2 (memory.max) or v1 (memory.limit_in_bytes), whichever holds the memory controller
# here; skipped with a line where no group can be made (not root, no memory controller).
#   usage: tests/attack/cgroup_attack.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
build="${1:-build/release}"
source tests/attack/lib.sh

skip() { echo "cgroup: skipped: $*"; exit 0; }
root=/sys/fs/cgroup
if [ -f "$root/cgroup.controllers" ] && grep -qw memory "$root/cgroup.controllers"; then
  own="$(awk -F: '$1 == "0" { print $3 }' /proc/self/cgroup)"
  parent="$root${own%/}" file=memory.max
  grep -qw memory "$parent/cgroup.subtree_control" 2>/dev/null ||
    echo +memory >"$parent/cgroup.subtree_control" 2>/dev/null ||
    skip "the memory controller cannot be enabled below $parent"
elif [ -d "$root/memory" ]; then
  own="$(awk -F: '$2 ~ /(^|,)memory(,|$)/ { print $3 }' /proc/self/cgroup)"
  parent="$root/memory${own%/}" file=memory.limit_in_bytes
else
  skip "no memory controller under $root"
fi
group="$parent/tolvane-attack-$$"
mkdir "$group" 2>/dev/null || skip "cannot make a group under $parent"
remove_group() {
  stop_all
  rmdir "$group" 2>/dev/null || true
}
trap remove_group EXIT

limit() {  # the relay's budget from its metrics, in bytes
  curl -fsS "http://127.0.0.1:$metrics_port/metrics" |
    awk '$1 == "tolvane_memory_budget_limit_bytes" { printf "%.0f\n", $2 }'
}
wait_limit() {  # bytes
  for _ in $(seq 150); do
    [ "$(limit)" = "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

start_relay
status=0
echo "tolvane: budget at start $(limit) bytes"
echo $((1 << 30)) >"$group/$file"
echo "$relay_pid" >"$group/cgroup.procs" || skip "cannot move the relay into $group"
t0=$(date +%s.%N)
if wait_limit $((1 << 28)); then
  echo "check budget_follows_its_group ok (256 MiB for 1 GiB after $(echo "$(date +%s.%N) - $t0" | bc 2>/dev/null || echo '?') s)"
else
  echo "check budget_follows_its_group FAILED: $(limit) bytes for a group limited to 1 GiB"
  status=1
fi
echo $((512 << 20)) >"$group/$file"
if wait_limit $((1 << 27)); then
  echo "check budget_follows_a_new_limit ok (128 MiB for 512 MiB)"
else
  echo "check budget_follows_a_new_limit FAILED: $(limit) bytes for a group limited to 512 MiB"
  status=1
fi
grep -q "memory budget now $((1 << 27)) bytes" "$work/relay.log" ||
  { echo "check budget_change_logged FAILED"; status=1; }
exit "$status"
