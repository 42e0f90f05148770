# Sourced by the test scripts: a private Wine prefix with a persistent
# wineserver and a virtual display of its own, so that message boxes block as
# on Windows; tests find them with xdotool and answer them with box_answer.exe.
KC_ROOT=${KC_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
export WINEPREFIX=${WINEPREFIX:-$KC_ROOT/build/wine-prefix}
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export KC_DISPLAY_NUM=${KC_DISPLAY_NUM:-77}
export DISPLAY=:$KC_DISPLAY_NUM

kc_wine_start() {
  # Only an answering server counts: one that was killed leaves its socket and
  # lock behind, and Xvfb takes those over when their process is gone.
  if ! xdpyinfo -display "$DISPLAY" >/dev/null 2>&1; then
    Xvfb "$DISPLAY" -screen 0 1280x800x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
    KC_XVFB_PID=$!
    for _ in $(seq 100); do xdpyinfo -display "$DISPLAY" >/dev/null 2>&1 && break; sleep 0.1; done
    if ! xdpyinfo -display "$DISPLAY" >/dev/null 2>&1; then
      echo "wine-env: no X server answers on $DISPLAY" >&2
      return 1
    fi
  fi
  # Every Wine program of a run must meet one persistent wineserver. A server
  # that is not persistent shuts down a few seconds after its last program:
  # it tells the system processes to end, refuses new processes, kills what
  # is left two seconds later (exit status 1, silent under WINEDEBUG=-all)
  # and exits. A test starting in that window fails at once with no output,
  # as after a long stretch without Wine (the sanitizer tests). So the
  # persistent server is started first, also before wineboot makes a new
  # prefix: wineboot's own server took longer than any fixed wait to go.
  mkdir -p "$WINEPREFIX"
  if ! wineserver -p </dev/null >/dev/null 2>&1; then
    # One runs already ("wineserver -p" exits with 2 then; it cannot make a
    # running server persistent): wait for it to end, then start ours.
    timeout 30 wineserver -w </dev/null >/dev/null 2>&1 || true
    if ! wineserver -p </dev/null >/dev/null 2>&1; then
      echo "wine-env: a wineserver of $WINEPREFIX keeps running that this shell did not start;" \
           "tests meet it as it is (persistent only if started with -p)" >&2
    fi
  fi
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot --init </dev/null >/dev/null 2>&1
  fi
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true  # warm up
  # The default browser of this prefix opens nothing: url.dll hands addresses
  # to winebrowser, which would otherwise start a browser of the machine.
  wine reg add 'HKCU\Software\Wine\WineBrowser' /v Browsers /d /bin/true /f </dev/null >/dev/null 2>&1 || true
}

kc_wine_stop() {
  wineserver -k 2>/dev/null || true
  if [ -n "${KC_XVFB_PID:-}" ]; then kill "$KC_XVFB_PID" 2>/dev/null || true; fi
}
