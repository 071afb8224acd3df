#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in build/fuzz, runs all of them at the same time for
# FUZZ_SECONDS seconds each (default 60) from the seed corpora in fuzz/corpus/<target>, and
# fails if any target found a crash, a leak, a time-out or a broken oracle. At the end it prints
# each target's runs, executions per second and coverage (cov: edges, ft: features).
#
# The targets run concurrently, so the wall time is about FUZZ_SECONDS plus the build whatever
# the number of cores. A failing input is kept in build/fuzz/artifacts/<target>/; replay it with
# build/fuzz/<target>_fuzz FILE. FUZZ_TARGETS="json http" runs only those.
#
# A target may run for less than FUZZ_SECONDS: usbip, a small decoder whose coverage levels off
# within seconds, runs for at most 10 s (FUZZ_SECONDS_usbip overrides).
#
# TOLVANE_SKIP_FUZZ=1 makes it do nothing (for local runs of scripts/test.sh).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
if [ "${TOLVANE_SKIP_FUZZ:-0}" = 1 ]; then
  echo "== fuzz: skipped (TOLVANE_SKIP_FUZZ=1)" >&2
  exit 0
fi

seconds="${FUZZ_SECONDS:-60}"
jobs="$(nproc)"
[ "$jobs" -le 8 ] || jobs=8

# A clang whose libFuzzer links; as root, installs clang 14 and its runtime when missing.
fuzzer_links() {
  echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
    "$1" -x c++ -fsanitize=fuzzer,address,undefined -o /dev/null - >/dev/null 2>&1
}
find_cxx() {
  local c
  for c in clang++-14 clang++; do
    if command -v "$c" >/dev/null 2>&1 && fuzzer_links "$c"; then
      echo "$c"
      return 0
    fi
  done
  return 1
}
if ! cxx="$(find_cxx)"; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "fuzz.sh: installing clang-14 libclang-rt-14-dev" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y clang-14 libclang-rt-14-dev >/dev/null 2>&1 ||
      { apt-get update >/dev/null && apt-get install -y clang-14 libclang-rt-14-dev >/dev/null; }
    cxx="$(find_cxx)"
  else
    echo "fuzz.sh: no clang with libFuzzer; install the Debian packages" \
      "clang-14 libclang-rt-14-dev" >&2
    exit 1
  fi
fi

echo "== fuzz: configure and build ($cxx)" >&2
cmake -S fuzz -B build/fuzz -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/fuzz -j"$jobs"

targets=()
for src in fuzz/*_fuzz.cpp; do
  name="$(basename "$src" _fuzz.cpp)"
  if [ -n "${FUZZ_TARGETS:-}" ] && [[ " $FUZZ_TARGETS " != *" $name "* ]]; then continue; fi
  targets+=("$name")
done

# A smaller quarantine of freed memory than ASan's default 256 MiB: it still catches a use
# after free of these small inputs, and keeps each target near 100 MB instead of 500.
export ASAN_OPTIONS="quarantine_size_mb=32${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
echo "== fuzz: ${targets[*]} for up to ${seconds} s each, concurrently" >&2
declare -A pids
for t in "${targets[@]}"; do
  work="build/fuzz/corpus/$t"
  artifacts="build/fuzz/artifacts/$t"
  mkdir -p "$work" "$artifacts" "fuzz/corpus/$t"
  dict=()
  [ -f "fuzz/$t.dict" ] && dict=(-dict="fuzz/$t.dict")
  secs="$seconds"
  if [ "$t" = usbip ]; then
    secs="${FUZZ_SECONDS_usbip:-$((seconds < 10 ? seconds : 10))}"
  fi
  # New inputs go to the first directory (build/), never into the committed seeds.
  "build/fuzz/${t}_fuzz" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "${dict[@]}" \
    "$work" "fuzz/corpus/$t" >"build/fuzz/$t.log" 2>&1 &
  pids[$t]=$!
done

failed=()
for t in "${targets[@]}"; do
  if ! wait "${pids[$t]}"; then failed+=("$t"); fi
done

# The summary: runs and executions per second from the final statistics, coverage from the
# last status line.
printf '%-10s %10s %8s %7s %7s  %s\n' target runs exec/s cov ft result
for t in "${targets[@]}"; do
  log="build/fuzz/$t.log"
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)"
  rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n1)"
  cov="$(grep -o 'cov: [0-9]*' "$log" | tail -n1 | cut -d' ' -f2)"
  ft="$(grep -o 'ft: [0-9]*' "$log" | tail -n1 | cut -d' ' -f2)"
  result=ok
  [[ " ${failed[*]} " == *" $t "* ]] && result=FAILED
  printf '%-10s %10s %8s %7s %7s  %s\n' "$t" "${runs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" \
    "$result"
done

if [ "${#failed[@]}" -gt 0 ]; then
  for t in "${failed[@]}"; do
    echo "== fuzz: $t failed; its log ends:" >&2
    grep -v -e '^#[0-9]' -e '^\s*NEW_FUNC' "build/fuzz/$t.log" | tail -n 40 >&2
    ls "build/fuzz/artifacts/$t" >&2
  done
  exit 1
fi
echo "== fuzz: no crash" >&2
