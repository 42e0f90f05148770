#!/usr/bin/env bash
# A private CUPS scheduler for the printing tests: its own folder, a Unix
# socket instead of a TCP port, no browsing, and queues whose backend copies
# each job's bytes into a file. The system's own CUPS is never touched.
#
#   private-cupsd.sh start DIR   start it and add the test queues
#   private-cupsd.sh stop DIR    stop it and remove DIR
#
# KC_CUPS_LOG_LEVEL (warn by default; debug to follow each job) sets how much
# DIR/log/error_log says; KC_CUPS_KEEP_LOGS=FOLDER keeps a copy of the logs and
# the captured jobs there when the scheduler stops.
#
# Tests find the socket at DIR/cups.sock (CUPS_SERVER) and the jobs under
# DIR/jobs/<queue>/. Besides the capture queues there are queues in the
# states a printer can be in: stopped, refusing jobs, and failing each job
# (stopping the queue, or giving the job up).
set -euo pipefail
cmd=${1:?start or stop}
dir=${2:?folder}
# cupsd takes the folders of its configuration as they are written.
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

stop() {
  if [ -f "$dir/cupsd.pid" ]; then
    pid=$(cat "$dir/cupsd.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  if [ -n "${KC_CUPS_KEEP_LOGS:-}" ] && [ -d "$dir/log" ]; then
    keep="$KC_CUPS_KEEP_LOGS/$(date +%Y%m%d-%H%M%S)-$$"
    mkdir -p "$keep" && cp -r "$dir/log" "$dir/jobs" "$keep/" 2>/dev/null || true
  fi
  rm -rf "$dir"
}

if [ "$cmd" = stop ]; then
  stop
  exit 0
fi

stop
mkdir -p "$dir"/{root,bin/backend,spool,cache,state,log,tmp,jobs}
chmod 0755 "$dir" "$dir"/*
# The capturing backend. Without arguments CUPS asks it which devices it
# knows: none. Otherwise it copies the job (file argument or standard input)
# into the folder named by the device URI, then renames it, so that a test
# never sees half a job.
cat >"$dir/bin/backend/kccapture" <<'SH'
#!/bin/sh
[ $# -eq 0 ] && exit 0
out=${DEVICE_URI#kccapture:}
tmp="$out/.job-$1"
if [ $# -ge 6 ]; then cat "$6" >"$tmp"; else cat >"$tmp"; fi || exit 1
mv "$tmp" "$out/job-$1.bin"
SH
# Run as root by cupsd (no access for others), as CUPS requires for that.
chmod 0700 "$dir/bin/backend/kccapture"
for sub in filter daemon cgi-bin monitor notifier driver; do
  [ -e /usr/lib/cups/$sub ] && ln -s /usr/lib/cups/$sub "$dir/bin/$sub"
done

cat >"$dir/root/cups-files.conf" <<CONF
ServerRoot $dir/root
ServerBin $dir/bin
RequestRoot $dir/spool
CacheDir $dir/cache
StateDir $dir/state
TempDir $dir/tmp
ErrorLog $dir/log/error_log
AccessLog $dir/log/access_log
PageLog $dir/log/page_log
FileDevice No
User lp
Group lp
SystemGroup root
CONF
cat >"$dir/root/cupsd.conf" <<CONF
Listen $dir/cups.sock
Browsing Off
BrowseLocalProtocols none
WebInterface No
DefaultAuthType None
LogLevel ${KC_CUPS_LOG_LEVEL:-warn}
MaxJobs 0
# Finished jobs stay visible for a while, as on a real system, so that a
# confirmed print sees how its job ended; their data is not kept.
PreserveJobHistory 60
PreserveJobFiles No
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
CONF
cupsd -f -c "$dir/root/cupsd.conf" -s "$dir/root/cups-files.conf" >"$dir/log/stdout" 2>&1 &
echo $! >"$dir/cupsd.pid"
export CUPS_SERVER=$dir/cups.sock
# The socket shows before the scheduler takes requests. "lpstat -r" exits
# with 0 either way: only its text tells.
ready=
for _ in $(seq 600); do
  if [ "$(lpstat -r 2>/dev/null)" = "scheduler is running" ]; then ready=1; break; fi
  kill -0 "$(cat "$dir/cupsd.pid")" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$ready" ]; then
  echo "private-cupsd: the scheduler in $dir does not take requests; its log:" >&2
  cat "$dir/log/stdout" "$dir/log/error_log" >&2 2>/dev/null || true
  exit 1
fi
# Two queues: one plain, one with letters outside ASCII in its name.
# Device URIs must stay ASCII, hence the folders' own names.
add() {
  mkdir -p "$dir/jobs/$2"
  lpadmin -p "$1" -E -v "kccapture:$dir/jobs/$2" -m raw -o printer-is-shared=false 2>"$dir/log/lpadmin" ||
    { cat "$dir/log/lpadmin" >&2; exit 1; }
}
add kc-raw raw
add "kc-Küche" kueche
# Queues that are not ready, as cupsdisable and cupsreject leave them. Their
# folders stay empty unless a job reaches them.
add kc-stopped stopped
cupsdisable kc-stopped
add kc-rejecting rejecting
cupsreject kc-rejecting
# Queues whose backend fails (its folder is missing): one stops the queue
# with the job in it, one gives the job up.
failing() {
  lpadmin -p "$1" -E -v "kccapture:$dir/jobs/missing" -m raw -o printer-is-shared=false \
    -o printer-error-policy="$2" 2>"$dir/log/lpadmin" || { cat "$dir/log/lpadmin" >&2; exit 1; }
}
failing kc-failing stop-printer
failing kc-aborting abort-job
# A queue for what browsers print: they send PDF and want a PPD. This one
# hands the PDF to the backend unchanged, so jobs/pdf/ holds what was sent.
cat >"$dir/kc-pdf.ppd" <<'PPD'
*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "1.0"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "KCPDF.PPD"
*Manufacturer: "Kelmor"
*Product: "(Kelmor PDF capture)"
*ModelName: "Kelmor PDF capture"
*ShortNickName: "Kelmor PDF capture"
*NickName: "Kelmor PDF capture"
*PSVersion: "(3010.000) 0"
*LanguageLevel: "3"
*ColorDevice: False
*DefaultColorSpace: Gray
*FileSystem: False
*Throughput: "1"
*cupsVersion: 2.4
*cupsFilter: "application/pdf 0 -"
*OpenUI *PageSize/Media Size: PickOne
*OrderDependency: 10 AnySetup *PageSize
*DefaultPageSize: A4
*PageSize A4/A4: "<</PageSize[595 842]>>setpagedevice"
*CloseUI: *PageSize
*OpenUI *PageRegion/Media Size: PickOne
*OrderDependency: 10 AnySetup *PageRegion
*DefaultPageRegion: A4
*PageRegion A4/A4: "<</PageSize[595 842]>>setpagedevice"
*CloseUI: *PageRegion
*DefaultImageableArea: A4
*ImageableArea A4/A4: "0 0 595 842"
*DefaultPaperDimension: A4
*PaperDimension A4/A4: "595 842"
PPD
mkdir -p "$dir/jobs/pdf"
lpadmin -p kc-pdf -E -v "kccapture:$dir/jobs/pdf" -P "$dir/kc-pdf.ppd" -o printer-is-shared=false 2>"$dir/log/lpadmin" ||
  { cat "$dir/log/lpadmin" >&2; exit 1; }
lpstat -p >/dev/null
