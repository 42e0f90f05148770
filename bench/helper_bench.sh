#!/usr/bin/env bash
# Benchmarks of the print helper's service (Linux build), on loopback only,
# every run bounded in time:
#   - /ping and /print (1 KB slip to a TCP sink) with wrk, side by side with
#     nginx serving a static JSON reply of the same size and headers;
#   - the helper's memory (RSS) idle and after 10 000 requests over 100
#     connections, with its thread count;
#   - what a hostile sender can make it hold: peak RSS for six parallel
#     4 MiB /print bodies of each shape, threads with 300 idle keep-alive
#     connections and the time a new /ping then takes; 70 clients stalled in
#     each phase (a body never sent, "100-continue" then silence, pipelined
#     replies never read, a 1 MB target) with the time a new /ping takes,
#     threads and peak RSS; 1, 4 and 64 clients sending a chunk line or a
#     trailer that never ends (peak RSS, a new /ping's time, threads);
#   - /ping, /status and /print (plain and confirmed) to a printer of this
#     computer with a CUPS scheduler that takes connections and never
#     answers: the time to each reply, of the Linux build and, when the
#     Windows build is there, of the Windows build under Wine (whose spooler
#     asks the same scheduler).
# Usage: bench/helper_bench.sh [linux build folder] [hung]   (run on demand, not in ctest)
#   hung: only the rows with a scheduler that never answers
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/linux}
# Absolute: the CUPS scheduler and the helper are handed paths under it.
[ -d "$build" ] || { echo "no build folder $build" >&2; exit 1; }
build=$(cd "$build" && pwd)
only=${2:-all}
windows_build=${KC_WINDOWS_BUILD:-$root/build/windows}
driver=$build/tests/helper_driver
[ -x "$driver" ] || { echo "build $driver first (cmake --build --preset linux)" >&2; exit 1; }
for tool in wrk nginx cc curl python3; do command -v $tool >/dev/null || { echo "missing $tool (tools/setup.sh)" >&2; exit 1; }; done

run=$build/bench-run
rm -rf "$run"
mkdir -p "$run"/{home,nginx}
duration=${KC_BENCH_SECONDS:-10}
helper_port=29188
nginx_port=29189
memory_port=29190
bare_port=29191
fixed_port=29192
sink_ip=127.91.92.93
origin=http://localhost:8080

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  bash "$root/tests/cups/private-cupsd.sh" stop "$run/cups" 2>/dev/null || true
}
trap cleanup EXIT

cc -O2 -o "$run/print_sink" "$root/bench/print_sink.c"
# The sink stands for a printer of its own: it must not starve among the
# helper's threads on a small machine.
nice -n -10 "$run/print_sink" $sink_ip 9100 & pids+=($!)
bash "$root/tests/cups/private-cupsd.sh" start "$run/cups"
export CUPS_SERVER=$run/cups/cups.sock

start_helper() {  # port, CUPS_SERVER value, driver options...
  local port=$1 server=$2
  shift 2
  CUPS_SERVER=$server "$driver" "$run/home" "$port" "$@" & pids+=($!)
  helper_pid=$!
  for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.05; done
}
rss() { awk '/^(VmRSS|RssAnon|RssFile|Threads):/ {printf "%s %s%s  ", $1, $2, ($3 ? " " $3 : "")} END {print ""}' "/proc/$1/status"; }

if [ "$only" = all ]; then
start_helper $helper_port "$CUPS_SERVER"
ping_body=$(curl -s -H "Origin: $origin" "http://127.0.0.1:$helper_port/ping")
echo "helper /ping reply: $ping_body (${#ping_body} bytes + line break)"

# nginx: the same JSON, the same six headers.
json=${ping_body//\'/\\\'}
cat >"$run/nginx/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $run/nginx/nginx.pid;
error_log $run/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $run/nginx/body;
  proxy_temp_path $run/nginx/proxy;
  fastcgi_temp_path $run/nginx/fastcgi;
  uwsgi_temp_path $run/nginx/uwsgi;
  scgi_temp_path $run/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /ping {
      default_type application/json;
      add_header Access-Control-Allow-Origin \$http_origin always;
      add_header Vary Origin always;
      add_header Access-Control-Allow-Methods "GET, POST, OPTIONS" always;
      add_header Access-Control-Allow-Headers Content-Type always;
      add_header Access-Control-Allow-Private-Network true always;
      return 200 '$json
';
    }
  }
}
CONF
nginx -c "$run/nginx/nginx.conf" -p "$run/nginx" & pids+=($!)
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/ping" && break; sleep 0.05; done

# The /print body: a 1 KB slip to the sink.
slip=$(head -c 1024 /dev/urandom | base64 -w0)
cat >"$run/print.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"ip":"$sink_ip","port":9100,"b64":"$slip"}'
wrk.headers["Origin"] = "$origin"
wrk.headers["Content-Type"] = "application/json"
LUA
# Stops each thread after its share of requests.
cat >"$run/count.lua" <<'LUA'
local done = 0
local limit = tonumber(os.getenv("KC_PER_THREAD"))
response = function(status, headers, body)
  done = done + 1
  if done >= limit then wrk.thread:stop() end
end
LUA

summary() {  # label, wrk output file
  awk -v label="$1" '
    /Requests\/sec/ {rps=$2}
    $1=="50%" {p50=$2} $1=="99%" {p99=$2}
    /Non-2xx/ {bad=$NF}
    /Socket errors/ {err=$0}
    END {printf "%-34s %10s req/s   p50 %-9s p99 %-9s %s %s\n", label, rps, p50, p99, (bad ? "non-2xx " bad : ""), err}' "$2"
}
bench() {  # label, url, extra wrk args...
  local label=$1 url=$2
  shift 2
  wrk -t2 -c50 -d"${duration}s" --latency -H "Origin: $origin" "$@" "$url" >"$run/wrk.out" 2>&1 || true
  summary "$label" "$run/wrk.out" | tee -a "$run/summary.txt"
}

echo "== throughput and latency, wrk -t2 -c50 -d${duration}s, loopback; load average before: $(cut -d" " -f1-3 /proc/loadavg), $(nproc) cores"
bench "nginx static /ping" "http://127.0.0.1:$nginx_port/ping"
bench "helper /ping (CUPS list each time)" "http://127.0.0.1:$helper_port/ping"
start_helper $bare_port "$run/no-scheduler.sock"
bench "helper /ping (no scheduler)" "http://127.0.0.1:$bare_port/ping"
kill "$helper_pid"
# The service alone: the printer list is a constant, no spooler is asked.
start_helper $fixed_port "$run/no-scheduler.sock" --fixed-printers
bench "helper /ping (fixed printer list)" "http://127.0.0.1:$fixed_port/ping"
kill "$helper_pid"
nstat -n >/dev/null 2>&1 || true
bench "helper /print 1 KB slip to TCP sink" "http://127.0.0.1:$helper_port/print" -s "$run/print.lua"
echo "   kernel during that run: $(nstat 2>/dev/null | awk '/ListenOverflows|ListenDrops|TCPSynRetrans|TCPTimeouts/ {printf "%s %s  ", $1, $2}')"
for c in 1 10; do
  wrk -t1 -c$c -d"${duration}s" --latency -s "$run/print.lua" "http://127.0.0.1:$helper_port/print" >"$run/wrk.out" 2>&1 || true
  summary "helper /print, $c client(s)" "$run/wrk.out" | tee -a "$run/summary.txt"
done

echo "== memory of a fresh helper (RSS)"
start_helper $memory_port "$CUPS_SERVER"
sleep 0.5
echo "idle:                          $(rss "$helper_pid")"
# One script: the /print request and the count.
cat "$run/print.lua" "$run/count.lua" >"$run/print-count.lua"
KC_PER_THREAD=5000 wrk -t2 -c100 -d60s -s "$run/print-count.lua" "http://127.0.0.1:$memory_port/print" \
  >"$run/wrk.out" 2>&1 || true
sleep 1
echo "after 10 000 /print, 100 conns: $(rss "$helper_pid")  ($(awk '/requests in/ {print $1}' "$run/wrk.out") requests)"
KC_PER_THREAD=5000 wrk -t2 -c100 -d60s -s "$run/count.lua" -H "Origin: $origin" \
  "http://127.0.0.1:$memory_port/ping" >"$run/wrk.out" 2>&1 || true
sleep 1
echo "after 10 000 /ping, 100 conns:  $(rss "$helper_pid")  ($(awk '/requests in/ {print $1}' "$run/wrk.out") requests; libcups now loaded)"

echo "== hostile senders (fresh helper for each figure)"
python3 "$root/bench/helper_attack.py" bodies "$run"
port=29193
for shape in numbers arrays members; do
  start_helper $port "$run/no-scheduler.sock" --fixed-printers
  senders=()
  for i in 1 2 3 4 5 6; do
    curl -s -o /dev/null -m 60 -H "Origin: $origin" --data-binary @"$run/$shape.json" "http://127.0.0.1:$port/print" &
    senders+=($!)
  done
  wait "${senders[@]}" || true
  sleep 0.5
  echo "six parallel 4 MiB bodies, $shape: peak $(awk '/^VmHWM/ {printf "%.1f MB", $2/1024}' /proc/$helper_pid/status), now $(rss "$helper_pid")"
  kill "$helper_pid"
  port=$((port + 1))
done
start_helper $port "$run/no-scheduler.sock" --fixed-printers
python3 "$root/bench/helper_attack.py" idle $port "$helper_pid" 300 "$origin"
kill "$helper_pid"
port=$((port + 1))
for kind in body continue pipelined target; do
  start_helper $port "$run/no-scheduler.sock" --fixed-printers
  timeout 60 python3 "$root/bench/helper_attack.py" stall $port "$helper_pid" 70 "$origin" $kind
  kill "$helper_pid"
  port=$((port + 1))
done
for kind in chunkext trailer; do
  for n in 1 4 64; do
    start_helper $port "$run/no-scheduler.sock" --fixed-printers
    timeout 60 python3 "$root/bench/helper_attack.py" flood $port "$helper_pid" $n "$origin" $kind 6
    kill "$helper_pid"
    port=$((port + 1))
  done
done

fi

echo "== a CUPS scheduler that takes connections and never answers"
port=${port:-29193}
python3 -c 'import socket,sys,time; s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(64); time.sleep(600)' \
  "$run/hung.sock" & pids+=($!)
for _ in $(seq 100); do [ -S "$run/hung.sock" ] && break; sleep 0.05; done
hung_requests=("GET /ping" "GET /status?printer=Kitchen" 'POST /print {"printer":"Kitchen","b64":"QQ=="}'
               'POST /print {"printer":"Kitchen","b64":"QQ==","confirm":true}')
hung_rows() {  # label, port, [index of the one request to send; all by default], [curl's limit]
  local label=$1 port=$2 target body t0 reply request
  local -a requests=("${hung_requests[@]}")
  [ -n "${3:-}" ] && requests=("${hung_requests[$3]}")
  for request in "${requests[@]}"; do
    read -r method target body <<<"$request"
    t0=$(date +%s.%N)
    if [ "$method" = POST ]; then
      reply=$(curl -s -m "${4:-90}" -H "Origin: $origin" -H "Content-Type: application/json" --data "$body" \
        "http://127.0.0.1:$port$target" || true)
    else
      reply=$(curl -s -m "${4:-90}" -H "Origin: $origin" "http://127.0.0.1:$port$target" || true)
    fi
    printf '%-6s %-4s %-24s %-8s %5.2f s: %s\n' "$label" "$method" "$target" "$([[ $body == *confirm* ]] && echo confirm)" \
      "$(echo "$(date +%s.%N) - $t0" | bc)" "$reply"
  done
}
start_helper $port "$run/hung.sock"
hung_rows Linux $port
kill "$helper_pid"
port=$((port + 1))
if [ -f "$windows_build/tests/helper_driver.exe" ] && command -v wine >/dev/null; then
  # The Windows build under Wine: Wine's spooler asks the same scheduler.
  # Wine's winspool asks the scheduler for its printers while it is being
  # loaded, under the loader lock, so from the first spooler question on every
  # thread start and end in the process waits for the scheduler (Windows'
  # winspool asks nothing while loading): each row gets a helper of its own,
  # and the last row shows that wait.
  KC_ROOT=$root source "$root/tools/wine-env.sh"
  kc_wine_start
  wine_helper() {
    CUPS_SERVER=$run/hung.sock wine "$windows_build/tests/helper_driver.exe" "$run/home" $port & pids+=($!)
    wine_pid=$!
    for _ in $(seq 200); do curl -s -o /dev/null -m 1 "http://127.0.0.1:$port/" && break; sleep 0.1; done
  }
  for i in "${!hung_requests[@]}"; do
    wine_helper
    hung_rows Wine $port "$i"
    kill -9 "$wine_pid" 2>/dev/null || true
    port=$((port + 1))
  done
  wine_helper
  hung_rows Wine $port 0
  echo "(the same Wine helper, a second question; Wine's loader lock is still held)"
  hung_rows Wine $port 1 20
  kill -9 "$wine_pid" 2>/dev/null || true
  kc_wine_stop
fi
