#!/usr/bin/env bash
# Runs inside a virtual display with an accessibility bus: starts the demo
# launcher, presses its install button the way a player would (found by its
# label, pressed with the pointer), waits until the page offers PLAY and takes
# screenshots of the window along the way.
# usage: demo-session.sh BUILD_DIR SCREENSHOT_DIR   (KESTROVA_DEMO_START: the
# demo's start in seconds since the epoch, for the time to the window)
set -uo pipefail
here="$(dirname "$0")"
. "$here/launcher-window.sh"
build="$1"
shots="$2"
fail() { echo "demo: $*" >&2; exit 1; }
shot() { import -window "$window" "$shots/$1.png" 2>/dev/null || xwd -root -silent | convert xwd:- "$shots/$1.png"; }
button() { /usr/bin/python3 "$here/page-button.py" "$@"; }
# The launcher hands over to its managed copy, which this session closes.
trap 'pkill -f "$XDG_DATA_HOME/Kestrova/Launcher/Kestrova Launcher.exe"' EXIT

"$build/src/shell/kestrova-launcher"
launcher_window_wait 150 || fail "the launcher window did not appear within 30 s."
echo "The launcher window is up, $(($(date +%s) - ${KESTROVA_DEMO_START:-$(date +%s)})) s after the demo started." >&2

# The first start offers to install the client: "INSTALL (size)" in English,
# "TELEPÍTÉS (size)" in Hungarian.
button press '^(INSTALL|TELEPÍTÉS)\b' --within 60 || { shot 1-no-install-button; exit 1; }
shot 1-installing
# The install has ended when the same button offers to play.
button wait '^(PLAY|INDÍTÁS)$' --within 300 || { shot 2-install-unfinished; fail "the install did not end; see the screenshot."; }
sleep 1   # the transfer panel's summary settles
shot 2-installed
