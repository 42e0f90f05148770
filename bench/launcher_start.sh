#!/usr/bin/env bash
# Median time of "--stop" (no pid file) and of a start that finds the
# application already answering, for the Linux build and for the Windows
# build under Wine. Loopback only. Run after tools/test.sh has built both.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/wine-env.sh
kc_wine_start
# The starts launch the print helper (natively the first; under Wine only
# when none serves): each is ended by its process id, found by its command
# line, which names this bench's folder.
end_helpers() {
  local pid
  for pid in $(pgrep -f -- --print-helper || true); do
    if tr '\0\\' ' /' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF "${dir#/}/KelmorCloud"; then
      kill -9 "$pid" 2>/dev/null || true
    fi
  done
}
trap 'kill $stub 2>/dev/null || true; end_helpers; kc_wine_stop; rm -rf "$dir"' EXIT

dir=$(mktemp -d)
port=${PORT:-18080}
mkdir -p "$dir/www"
printf '{"port":%d}' "$port" > "$dir/www/desktop.flag"
cp build/linux/launcher/KelmorCloud build/windows/launcher/KelmorCloud.exe "$dir/"
# The "application": PHP's built-in server answering every request.
mkdir -p "$dir/app" && echo '<?php echo "ok";' > "$dir/app/index.php"
php -S "0.0.0.0:$port" -t "$dir/app" "$dir/app/index.php" >/dev/null 2>&1 &
stub=$!
sleep 0.5

echo "KelmorCloud.exe stripped size: $(stat -c %s build/windows/launcher/KelmorCloud.exe) bytes"
hyperfine -N --warmup 3 --runs 30 --style basic --export-json "$dir/times.json" \
  -n "linux --stop" "$dir/KelmorCloud --stop" \
  -n "linux start, app answering" "$dir/KelmorCloud --server" \
  -n "wine --stop" "wine $dir/KelmorCloud.exe --stop" \
  -n "wine start, app answering" "wine $dir/KelmorCloud.exe --server"
python3 - "$dir/times.json" <<'PY'
import json, statistics, sys
for r in json.load(open(sys.argv[1]))["results"]:
    print(f"{r['command']:<30} median {statistics.median(r['times']) * 1000:7.1f} ms")
PY
