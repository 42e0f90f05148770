#!/usr/bin/env bash
# The main job: set up, build both targets, lay out a sample install folder
# (Debian's PHP as php/php.exe, the sample application as www/), start the
# launcher with --server on it, show that the application answers, and print
# a test slip from the application's printer test page in headless Chromium,
# asking the printer whether it came out: once on a printer of this computer
# (a private CUPS scheduler whose queue captures each job into a file), once on
# a ready network printer and once on one out of paper (ESC/POS printer
# stand-ins on loopback), where the slip is held until paper is loaded and
# then comes out, once, while a page's event stream (GET /events) hears both;
# pictures: the page with its banner while the slip is held
# (demo/page-held.png) and, from the Windows build under Wine on the demo's
# Xvfb display, the notification of a slip held on a printer out of paper
# (demo/alert.png). Then the receipt page prints, through the page kit, a
# receipt with a logo, a QR code and lines in many scripts on a third
# stand-in, whose picture of it is saved as demo/receipt.png. Everything it
# starts is recorded under demo/ and ended by
#   bash tools/demo.sh stop
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
demo=$root/demo
port=${PORT:-8080}
sink_ip=127.0.0.1
sink_port=9100
empty_port=9101  # a printer out of paper
picture_port=9102  # a printer that draws what it printed
alert_port=9103    # another out of paper, for the Windows build's notification

stop() {
  # The print helper and the sink by the ids recorded when they started; the
  # application's server through the launcher; the scheduler by its pid file.
  if [ -f "$demo/pids" ]; then
    while read -r what pid; do
      [ -n "$pid" ] || continue
      if kill "$pid" 2>/dev/null; then echo "stopped the $what (pid $pid)"; fi
    done <"$demo/pids"
    rm -f "$demo/pids"
  fi
  if [ -x "$demo/KelmorCloud" ] && [ -f "$demo/www/storage/private/server.pid" ]; then
    "$demo/KelmorCloud" --stop && echo "stopped the application's server"
  fi
  if [ -d "$demo/cups" ]; then
    bash "$root/tests/cups/private-cupsd.sh" stop "$demo/cups" && echo "stopped the private CUPS scheduler"
  fi
}

if [ "${1:-}" = stop ]; then
  stop
  exit 0
fi
[ $# -eq 0 ] || { echo "usage: bash tools/demo.sh [stop]" >&2; exit 2; }

bash tools/setup.sh
for preset in linux windows; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done

stop >/dev/null 2>&1 || true  # what an earlier run left running
mkdir -p "$demo/php" "$demo/www/storage/logs" "$demo/www/storage/private"
rm -rf "$demo/sink" "$demo/empty" "$demo/empty2" "$demo/pictured" "$demo/chromium" "$demo/receipt.png" \
  "$demo/page-held.png" "$demo/alert.png"
cp -f build/linux/launcher/KelmorCloud "$demo/KelmorCloud"
cp -f build/windows/launcher/KelmorCloud.exe "$demo/KelmorCloud.exe"
ln -sf "$(command -v php)" "$demo/php/php.exe"
cp -f sample/www/index.php sample/www/print-test.html sample/www/receipt-demo.html web/kelmor-print.js "$demo/www/"
printf '{"port":%d}' "$port" > "$demo/www/desktop.flag"
: >"$demo/pids"

echo "starting a private CUPS scheduler ($demo/cups) with the capture queue kc-raw"
bash tests/cups/private-cupsd.sh start "$demo/cups"
export CUPS_SERVER=$demo/cups/cups.sock
# A shop's printer list: the queues that exist only for the tests go.
for q in $(lpstat -p 2>/dev/null | awk '$1 == "printer" { print $2 }'); do
  [ "$q" = kc-raw ] || lpadmin -x "$q"
done
echo "starting ESC/POS network printer stand-ins: ready on $sink_ip:$sink_port (jobs into $demo/sink)," \
     "out of paper on $sink_ip:$empty_port"
build/linux/tests/escpos_printer "$sink_ip" "$sink_port" "$demo/sink" --folder </dev/null \
  >"$demo/printer.log" 2>&1 &
echo "network-printer $!" >>"$demo/pids"
build/linux/tests/escpos_printer "$sink_ip" "$empty_port" "$demo/empty" --folder --mode out-of-paper </dev/null \
  >"$demo/printer-empty.log" 2>&1 &
echo "network-printer-out-of-paper $!" >>"$demo/pids"
build/linux/tests/escpos_printer "$sink_ip" "$picture_port" "$demo/pictured" --folder --picture "$demo/receipt.png" \
  </dev/null >"$demo/printer-picture.log" 2>&1 &
echo "network-printer-picture $!" >>"$demo/pids"

echo "starting: $demo/KelmorCloud --server"
# The print helper keeps held slips in the user's data folder: the demo's own.
export XDG_DATA_HOME=$demo/data
rm -rf "$demo/data"
"$demo/KelmorCloud" --server
echo
echo "GET /login:"; curl -sS --noproxy '*' "http://127.0.0.1:$port/login"; echo
echo "GET /ping:";  curl -sS --noproxy '*' "http://127.0.0.1:$port/ping"; echo
echo "GET /ping of the print helper on 127.0.0.1:9188 (as a page of the app would ask):"
for _ in $(seq 50); do curl -s --noproxy '*' -o /dev/null http://127.0.0.1:9188/ping && break; sleep 0.1; done
curl -sS --noproxy '*' -H "Origin: http://localhost:$port" http://127.0.0.1:9188/ping
echo
# The helper is the launcher's own background child, found by its port.
helper_pid=$(ss -Hltnp 'sport = :9188' | grep -o 'pid=[0-9]*' | head -1 | cut -d= -f2 || true)
[ -n "$helper_pid" ] && echo "print-helper $helper_pid" >>"$demo/pids"

# Headless Chromium opens the printer test page, which prints at once when
# asked to in its address, and shows the helper's answer; --dump-dom prints
# the page once its scripts have run. The page follows no event stream there
# (events=0): an open stream would hold the virtual time still. The picture
# of the page is taken with its stream, once its banner shows (below). No
# network beyond loopback is used.
browser() {
  local sandbox=()
  [ "$(id -u)" = 0 ] && sandbox=(--no-sandbox)
  HOME=$demo/chromium timeout -k 5 60 chromium --headless=new "${sandbox[@]}" --disable-gpu --disable-quic \
    --no-first-run --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$demo/chromium/profile" --virtual-time-budget=8000 --dump-dom "$1&events=0" 2>"$demo/chromium.log" |
    sed -n 's/.*<div id="result"[^>]*>\([^<]*\)<\/div>.*/\1/p'
}
# The bytes of a job, with everything but printable ASCII escaped.
escaped() {
  php -r 'echo preg_replace_callback("/[^\x20-\x7e]|\\\\/", fn($m) => $m[0] === "\\" ? "\\\\" : ($m[0] === "\n" ? "\\n\n" : sprintf("\\x%02x", ord($m[0]))), file_get_contents($argv[1])), "\n";' "$1"
}
wait_file() {  # a glob, waits up to 10 s for a file to match
  for _ in $(seq 100); do compgen -G "$1" >/dev/null && return 0; sleep 0.1; done
  return 1
}

page=http://127.0.0.1:$port/print-test
echo
echo "Printing a test slip on the printer kc-raw from $page in headless Chromium:"
echo "  page says: $(browser "$page?printer=kc-raw&print=1")"
if wait_file "$demo/cups/jobs/raw/job-*.bin"; then
  for f in "$demo"/cups/jobs/raw/job-*.bin; do echo "  CUPS received $(stat -c %s "$f") bytes ($f):"; escaped "$f" | sed 's/^/    /'; done
else
  echo "  nothing arrived at the queue (see $demo/chromium.log and $demo/cups/log/)"
fi
echo
echo "Readiness of the network printers, as the page asks the helper (GET /status):"
for p in $sink_port $empty_port; do
  echo "  $sink_ip:$p: $(curl -sS --noproxy '*' -H "Origin: http://localhost:$port" \
    "http://127.0.0.1:9188/status?ip=$sink_ip&port=$p")"
done
echo
echo "Printing a test slip on the ready network printer $sink_ip:$sink_port (it answers once printed):"
echo "  page says: $(browser "$page?ip=$sink_ip&port=$sink_port&print=1")"
if wait_file "$demo/sink/job-*.bin"; then
  for f in "$demo"/sink/job-*.bin; do
    [ -s "$f" ] || continue  # the page's readiness question prints nothing
    echo "  the printer printed $(stat -c %s "$f") bytes ($f):"
    escaped "$f" | sed 's/^/    /'
  done
else
  echo "  nothing arrived at the network printer (see $demo/chromium.log)"
fi
echo
job=demo-kitchen-1
helper() { curl -sS --noproxy '*' -H "Origin: http://localhost:$port" "$@"; }
slips_out() {  # the slips the out-of-paper printer has printed (readiness questions print nothing)
  local n=0 f
  for f in "$demo"/empty/job-*.bin; do [ -s "$f" ] && n=$((n + 1)); done
  echo "$n"
}
echo "A page follows that printer's events (GET /events?net=$sink_ip:$empty_port, as the page's EventSource does)"
curl -sSN --noproxy '*' -H "Origin: http://localhost:$port" "http://127.0.0.1:9188/events?net=$sink_ip:$empty_port" \
  >"$demo/events.txt" 2>&1 &
echo "event-stream $!" >>"$demo/pids"
events_pid=$!
for _ in $(seq 50); do grep -q '^retry:' "$demo/events.txt" && break; sleep 0.1; done
echo "Printing a test slip as job $job on the network printer out of paper, $sink_ip:$empty_port, asking the helper to hold it:"
echo "  page says: $(browser "$page?ip=$sink_ip&port=$empty_port&hold=1&job=$job&print=1")"
echo "  the printer printed $(slips_out) slips: the helper asked first, sent it nothing and kept the slip on disk"
echo "  GET /jobs?job=$job: $(helper "http://127.0.0.1:9188/jobs?job=$job")"
for _ in $(seq 50); do grep -q '"held":1' "$demo/events.txt" && break; sleep 0.1; done
echo "  the events the page received while the slip was held:"
sed -n '/./s/^/    /p' "$demo/events.txt"
held_lines=$(wc -l <"$demo/events.txt")
# The page as a waiter sees it then: its banner says what the printer needs.
# The banner comes from the page's event stream, after the page has loaded,
# so the picture is taken through Chromium's DevTools pipe once the banner
# shows (headless --screenshot takes it at the load event, before any event).
HOME=$demo/chromium timeout -k 5 60 python3 - "$page?ip=$sink_ip&port=$empty_port" "$demo/page-held.png" \
  "$demo/chromium/profile" "$(id -u)" 'out of paper' 2>>"$demo/chromium.log" <<'PY' || true
import base64, json, os, subprocess, sys, time
url, picture, profile, uid, want = sys.argv[1:6]
to_chromium, from_us = os.pipe()
to_us, from_chromium = os.pipe()
def pipes():  # the DevTools pipe is fds 3 (commands in) and 4 (replies out)
    a, b = os.dup(to_chromium), os.dup(from_chromium)  # neither is 3 or 4 then
    os.dup2(a, 3)
    os.dup2(b, 4)
argv = ["chromium", "--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--remote-debugging-pipe", "--user-data-dir=" + profile, "about:blank"]
if uid == "0":
    argv.insert(2, "--no-sandbox")
chromium = subprocess.Popen(argv, preexec_fn=pipes, close_fds=False, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL)
os.close(to_chromium)
os.close(from_chromium)
ids, pending = iter(range(1, 1 << 30)), b""
def call(method, session=None, **params):
    global pending
    n = next(ids)
    message = {"id": n, "method": method, "params": params}
    if session:
        message["sessionId"] = session
    os.write(from_us, json.dumps(message).encode() + b"\0")
    while True:
        while b"\0" not in pending:
            more = os.read(to_us, 65536)
            if not more:
                sys.exit("chromium closed its DevTools pipe")
            pending += more
        text, pending = pending.split(b"\0", 1)
        reply = json.loads(text)
        if reply.get("id") == n:
            if "error" in reply:
                sys.exit(method + ": " + json.dumps(reply["error"]))
            return reply["result"]
target = call("Target.createTarget", url="about:blank")["targetId"]
session = call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
call("Emulation.setDeviceMetricsOverride", session, width=1000, height=1100, deviceScaleFactor=1, mobile=False)
call("Page.navigate", session, url=url)
probe = "[...document.querySelectorAll('#banners .banner')].some((b) => b.textContent.includes(%s))" % json.dumps(want)
for _ in range(200):  # at most 20 s
    if call("Runtime.evaluate", session, expression=probe, returnByValue=True)["result"].get("value") is True:
        break
    time.sleep(0.1)
else:
    print("page-picture: no banner saying %r within 20 s" % want, file=sys.stderr)
shot = call("Page.captureScreenshot", session, format="png")["data"]
with open(picture, "wb") as f:
    f.write(base64.b64decode(shot))
try:
    call("Browser.close")
except SystemExit:
    pass
chromium.wait(timeout=10)
PY
[ -s "$demo/page-held.png" ] && echo "  picture of the page with its banner: $demo/page-held.png"
echo "Loading paper (the stand-in is told so by SIGUSR1):"
kill -USR1 "$(awk '$1 == "network-printer-out-of-paper" { print $2 }' "$demo/pids")"
for _ in $(seq 150); do [ "$(slips_out)" -ge 1 ] && break; sleep 0.1; done
for f in "$demo"/empty/job-*.bin; do
  [ -s "$f" ] || continue
  echo "  the held slip came out: $(stat -c %s "$f") bytes ($f):"
  escaped "$f" | sed 's/^/    /'
done
[ "$(slips_out)" -ge 1 ] || echo "  nothing came out within 15 s (see $demo/www/storage/logs/launcher.log)"
echo "  GET /jobs?job=$job: $(helper "http://127.0.0.1:9188/jobs?job=$job")"
for _ in $(seq 50); do grep -q '"held":0' <(tail -n +"$held_lines" "$demo/events.txt") && break; sleep 0.1; done
echo "  the events the page received after paper was loaded:"
tail -n +"$((held_lines + 1))" "$demo/events.txt" | sed -n '/./s/^/    /p'
kill "$events_pid" 2>/dev/null || true
echo "The page's request comes again (a double click, a retry after a lost reply): the same job, printer and bytes:"
first_slip=$(for f in "$demo"/empty/job-*.bin; do if [ -s "$f" ]; then echo "$f"; fi; done | head -1)
if [ -n "$first_slip" ]; then
  echo "  helper says: $(helper -H 'Content-Type: application/json' -X POST http://127.0.0.1:9188/print \
    --data "{\"ip\":\"$sink_ip\",\"port\":$empty_port,\"job\":\"$job\",\"hold\":true,\"b64\":\"$(base64 -w0 "$first_slip")\"}")"
fi
sleep 0.5
echo "  the printer has printed $(slips_out) slip in all: asked twice, printed once"
echo
echo "Printing a receipt through the page kit (a logo, a QR code, lines in Latin, Greek, Cyrillic, Arabic, Hebrew,"
echo "Thai, Hindi, Chinese and Vietnamese) from http://127.0.0.1:$port/receipt-demo on $sink_ip:$picture_port:"
echo "  page says: $(browser "http://127.0.0.1:$port/receipt-demo?ip=$sink_ip&port=$picture_port&print=1")"
if wait_file "$demo/receipt.png"; then
  echo "  the printer's picture of it: $demo/receipt.png ($(stat -c %s "$demo/receipt.png") bytes)"
else
  echo "  no picture came (see $demo/printer-picture.log and $demo/chromium.log)"
fi
echo
echo "launcher.log:"; cat "$demo/www/storage/logs/launcher.log"

# The Windows build in the helper's place for a moment, under Wine on the
# demo's own Xvfb display: a slip held on a printer out of paper shows the
# icon in Wine's notification area and its notification, photographed.
echo
echo "The Windows build's notification, under Wine (display :${KC_DISPLAY_NUM:-77}):"
(
  source tools/wine-env.sh
  kc_wine_start >/dev/null
  build/linux/tests/escpos_printer "$sink_ip" "$alert_port" "$demo/empty2" --folder --mode out-of-paper </dev/null \
    >"$demo/printer-alert.log" 2>&1 &
  alert_printer=$!
  [ -n "$helper_pid" ] && kill "$helper_pid" 2>/dev/null
  for _ in $(seq 50); do curl -s --noproxy '*' -o /dev/null http://127.0.0.1:9188/ping || break; sleep 0.1; done
  wine "$demo/KelmorCloud.exe" --print-helper >"$demo/wine-helper.log" 2>&1 &
  wine_helper=$!
  for _ in $(seq 300); do curl -s --noproxy '*' -o /dev/null http://127.0.0.1:9188/ping && break; sleep 0.1; done
  # A job of its own each run: the Windows build keeps its jobs in the Wine
  # prefix's user folder, across runs.
  alert_job=demo-bar-$(date +%s)
  echo "  helper says: $(helper -H 'Content-Type: application/json' -X POST http://127.0.0.1:9188/print \
    --data "{\"ip\":\"$sink_ip\",\"port\":$alert_port,\"job\":\"$alert_job\",\"hold\":true,\"b64\":\"S2l0Y2hlbg==\"}")"
  shown=
  for _ in $(seq 100); do
    if xwininfo -root -tree 2>/dev/null | grep -q '"Wine System Tray"'; then shown=1; break; fi
    sleep 0.1
  done
  sleep 6  # the notification follows once the helper has asked the printer
  import -window root "$demo/alert.png" 2>/dev/null || true
  [ -n "$shown" ] && [ -s "$demo/alert.png" ] && echo "  picture of the notification: $demo/alert.png" ||
    echo "  no notification area appeared (see $demo/wine-helper.log)"
  helper -X DELETE "http://127.0.0.1:9188/jobs?job=$alert_job" >/dev/null || true
  kill "$wine_helper" "$alert_printer" 2>/dev/null || true
  kc_wine_stop >/dev/null 2>&1 || true
)
# The Linux helper serves again, as the launcher started it.
for _ in $(seq 50); do curl -s --noproxy '*' -o /dev/null http://127.0.0.1:9188/ping || break; sleep 0.1; done
"$demo/KelmorCloud" --print-helper </dev/null >/dev/null 2>&1 &
echo "print-helper $!" >>"$demo/pids"
echo
echo "The application keeps running at http://127.0.0.1:$port/ (printer test: $page)."
echo "Stop the application, the print helper, the CUPS scheduler and the printer stand-ins with:"
echo "  bash tools/demo.sh stop"
echo "The Windows program is $demo/KelmorCloud.exe ($(stat -c %s "$demo/KelmorCloud.exe") bytes)."
