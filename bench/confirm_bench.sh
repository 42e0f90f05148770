#!/usr/bin/env bash
# Confirmed prints (Linux build), on loopback only, every run bounded in time:
# what confirmation adds to a print on a ready ESC/POS printer stand-in
# (median and p99 of the reply), the helper's threads and memory while 64
# pages wait for confirmations from a slow printer, and what a printer that
# floods bytes back can make it hold; a 250 KB slip to a slow printer that
# sends status back (the bytes it got against those sent, and the time), and
# the reply times to a printer that keeps its side open against one that
# closes at once.
# Usage: bench/confirm_bench.sh [linux build folder]   (run on demand, not in ctest)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/linux}" && pwd)
driver=$build/tests/helper_driver
printer=$build/tests/escpos_printer
for p in "$driver" "$printer"; do [ -x "$p" ] || { echo "build $p first (cmake --build --preset linux)" >&2; exit 1; }; done
run=$build/confirm-bench
rm -rf "$run"
mkdir -p "$run/home"
ip=127.93.94.95
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

"$printer" $ip 9100 "$run/ready.out" & pids+=($!)
"$printer" $ip 9101 "$run/slow.out" --print-time 3000 & pids+=($!)
"$printer" $ip 9102 "$run/flood.out" --mode flood & pids+=($!)
# About 20 KB/s through a 4 KB window, status back every 250 ms.
"$printer" $ip 9103 "$run/crawl.out" --read-rate 205 --status-back-every 250 & pids+=($!)
"$printer" $ip 9104 "$run/open.out" --keeps-open & pids+=($!)
start_helper() {
  "$driver" "$run/home" "$1" --fixed-printers & pids+=($!)
  helper_pid=$!
  for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$1/" && break; sleep 0.05; done
}
echo "== load average before: $(cut -d" " -f1-3 /proc/loadavg), $(nproc) cores"
start_helper 29400
timeout 120 python3 "$root/bench/confirm_bench.py" latency 29400 $ip 9100 ${KC_BENCH_PRINTS:-300}
start_helper 29401
timeout 120 python3 "$root/bench/confirm_bench.py" waiting 29401 "$helper_pid" $ip 9101 64
start_helper 29402
timeout 60 python3 "$root/bench/confirm_bench.py" flood 29402 "$helper_pid" $ip 9102
start_helper 29403
timeout 120 python3 "$root/bench/confirm_bench.py" slow 29403 $ip 9103 $((250 * 1024)) "$run/crawl.out"
start_helper 29404
timeout 120 python3 "$root/bench/confirm_bench.py" open 29404 $ip 9100 9104 ${KC_BENCH_OPEN:-20}
