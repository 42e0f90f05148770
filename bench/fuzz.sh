#!/usr/bin/env bash
# Timed fuzz runs, on demand (not part of the tests): each target of the fuzz
# build for the given time, two at a time at the lowest priority, each from a
# copy of its corpus. Prints per target the runs, executions per second,
# coverage (edges and features) and the faults found; crash inputs and the
# logs stay in the run folder.
# Usage: bench/fuzz.sh [seconds per target, default 600] [target ...]
#   KC_FUZZ_JOBS=N runs N targets at a time (default 2); KC_FUZZ_BUILD names
#   another fuzz build folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KC_FUZZ_BUILD:-$root/build/fuzz}
seconds=${1:-600}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(json stream helper http origin cmdline ping)
jobs=${KC_FUZZ_JOBS:-2}
for t in "${targets[@]}"; do
  [ -x "$build/fuzz/${t}_fuzz" ] || { echo "build the fuzz targets first: cmake --preset fuzz && cmake --build --preset fuzz" >&2; exit 1; }
done

run=$build/fuzz-run
rm -rf "$run"
mkdir -p "$run"

one() {
  local t=$1 dir=$run/$1
  mkdir -p "$dir/corpus" "$dir/artifacts"
  cp "$root/fuzz/corpus/$t/"* "$dir/corpus/" 2>/dev/null || true
  nice -n 19 "$build/fuzz/${t}_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=60 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$dir/artifacts/" "$dir/corpus" >"$dir/log" 2>&1 || true
}

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  echo "fuzzing $t for ${seconds}s" >&2
  one "$t" & pids+=($!)
done
wait
pids=()

printf '%-8s %12s %8s %8s %8s %s\n' target runs exec/s cov ft faults
for t in "${targets[@]}"; do
  log=$run/$t/log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  # Slow units are reported by libFuzzer too; they are no fault by themselves.
  faults=$(find "$run/$t/artifacts" -type f ! -name 'slow-unit-*' | wc -l)
  detail=""
  [ "$faults" -eq 0 ] || detail=" ($(find "$run/$t/artifacts" -type f ! -name 'slow-unit-*' | head -3 | tr '\n' ' ')see $log)"
  printf '%-8s %12s %8s %8s %8s %s\n' "$t" "${runs:-?}" "${speed:-?}" "${cov:-?}" "${ft:-?}" "$faults$detail"
done
