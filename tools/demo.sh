#!/usr/bin/env bash
# The main job: set up, build both targets, lay out a sample install folder
# (Debian's PHP as php/php.exe, the sample application as www/), start the
# launcher with --server on it and show that the application answers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
for preset in linux windows; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done

port=${PORT:-8080}
demo=$PWD/demo
mkdir -p "$demo/php" "$demo/www/storage/logs" "$demo/www/storage/private"
cp -f build/linux/launcher/KelmorCloud "$demo/KelmorCloud"
cp -f build/windows/launcher/KelmorCloud.exe "$demo/KelmorCloud.exe"
ln -sf "$(command -v php)" "$demo/php/php.exe"
cp -f sample/www/index.php "$demo/www/index.php"
printf '{"port":%d}' "$port" > "$demo/www/desktop.flag"

echo "starting: $demo/KelmorCloud --server"
"$demo/KelmorCloud" --server
echo
echo "GET /login:"; curl -sS --noproxy '*' "http://127.0.0.1:$port/login"; echo
echo "GET /ping:";  curl -sS --noproxy '*' "http://127.0.0.1:$port/ping"; echo
echo "GET /ping of the print helper on 127.0.0.1:9188 (as a page of the app would ask):"
for _ in $(seq 20); do curl -s --noproxy '*' -o /dev/null http://127.0.0.1:9188/ping && break; sleep 0.1; done
curl -sS --noproxy '*' -H "Origin: http://localhost:$port" http://127.0.0.1:9188/ping
echo
echo "launcher.log:"; cat "$demo/www/storage/logs/launcher.log"
echo
echo "The application keeps running at http://127.0.0.1:$port/ ; stop it with:"
echo "  $demo/KelmorCloud --stop"
echo "The print helper serves until it is ended: pkill -f '$demo/KelmorCloud --print-helper'"
echo "The Windows program is $demo/KelmorCloud.exe ($(stat -c %s "$demo/KelmorCloud.exe") bytes)."
