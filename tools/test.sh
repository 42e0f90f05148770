#!/usr/bin/env bash
# Sets up what is missing, builds the Linux, sanitizer, Windows and fuzz targets
# and runs every test: the Linux ones natively, the Windows ones under Wine, the
# threaded ones under ThreadSanitizer and a short run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
for preset in windows linux asan tsan fuzz; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done
source tools/wine-env.sh
trap kc_wine_stop EXIT
kc_wine_start
status=0
for preset in asan windows linux tsan fuzz; do
  echo "=== tests: $preset"
  ctest --preset "$preset" --output-on-failure -j2 || status=1
done
exit $status
