#!/usr/bin/env bash
# How ctest runs the Windows test programs: under Wine, as before, but when
# the program did not run at all (a non-zero status without the line that
# every test program writes first, "Running main() from ...") the failure
# says that it was Wine, with Wine's exit status and its error output.
#   wine-run.sh PROGRAM.exe ARGS...
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
wine "$@" 2>"$err" | tee "$out"
status=${PIPESTATUS[0]}
cat "$err" >&2
if [ "$status" -ne 0 ] && ! grep -q '^Running main() from ' "$out"; then
  {
    echo "wine-run: Wine could not run $1: wine exited with status $status before the program began."
    if [ -s "$err" ]; then echo "wine-run: Wine's error output is above."
    else echo "wine-run: Wine wrote no error output (WINEDEBUG=${WINEDEBUG-unset}; WINEDEBUG=err+all shows its errors)."; fi
    echo "wine-run: WINEPREFIX=${WINEPREFIX-unset} DISPLAY=${DISPLAY-unset}"
  } >&2
fi
exit "$status"
