#!/usr/bin/env bash
# A newer print helper taking over from an older one (the test-only older
# build of the same sources): the takeover time and the time the port has no
# listener, median and max over 20 takeovers; then three builds racing (the
# older, the product and the test-only newer build), cold and warm: how often
# the newest serves alone within 10 s. For the Linux build and for the
# Windows build under Wine. Loopback only, in a network namespace of its own
# (the helper port is fixed). Run after tools/test.sh has built both.
set -euo pipefail
cd "$(dirname "$0")/.."
exec unshare -n bash -c '
  set -euo pipefail
  ip link set lo up
  source tools/wine-env.sh
  kc_wine_start
  trap kc_wine_stop EXIT
  python3 bench/takeover_bench.py build/linux/tests/KelmorOlder build/linux/launcher/KelmorCloud
  python3 bench/takeover_bench.py build/windows/tests/KelmorOlder.exe build/windows/launcher/KelmorCloud.exe wine
  python3 bench/takeover_bench.py --race build/linux/tests/KelmorOlder build/linux/launcher/KelmorCloud \
    build/linux/tests/KelmorNewer
  python3 bench/takeover_bench.py --race build/windows/tests/KelmorOlder.exe build/windows/launcher/KelmorCloud.exe \
    build/windows/tests/KelmorNewer.exe wine
'
