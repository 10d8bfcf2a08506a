#!/usr/bin/env bash
# Runs a Windows test program under Wine on a display of its own, 1366 x 768
# (the smallest common laptop screen), in a Wine prefix and wineserver of its
# own: Wine takes the screen's size from the prefix's first display, so the
# suite's shared prefix and its larger display cannot show this size. Every
# process started here (Xvfb, the wineserver and the Wine programs under it)
# is ended when the script ends, also on failure or interruption.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-small-screen.XXXXXX")
xvfb_pid=
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
finish() {
  "$wineserver" -k >/dev/null 2>&1 || true
  "$wineserver" -w >/dev/null 2>&1 || true
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap finish EXIT
trap 'exit 130' INT TERM

# Xvfb picks a free display and writes its number once it accepts clients.
exec 3<> "$work/display"
Xvfb -displayfd 3 -screen 0 1366x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
display=
while [ -z "$display" ]; do
  kill -0 "$xvfb_pid" 2>/dev/null || { cat "$work/xvfb.log" >&2; echo "Xvfb did not start" >&2; exit 1; }
  read -r display <"$work/display" || sleep 0.1
done
export DISPLAY=":$display"

mkdir -p "$WINEPREFIX"
"$wineserver" -p
bash "$here/../../cmake/wine-run.sh" wineboot --init >/dev/null 2>&1
# A program that crashes ends at once instead of waiting in Wine's debugger.
bash "$here/../../cmake/wine-run.sh" reg delete 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
  /v Debugger /f >/dev/null 2>&1 || true
# In the background so that a signal (CTest's time-out) runs the clean-up at
# once instead of after the program.
bash "$here/../../cmake/wine-run.sh" "$@" &
wait $!
