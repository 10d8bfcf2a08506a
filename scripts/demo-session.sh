#!/usr/bin/env bash
# Runs inside a virtual display: starts the demo launcher, presses "Check
# client" the way a player would, and takes screenshots before and after.
set -uo pipefail
. "$(dirname "$0")/launcher-window.sh"
build="$1"
shots="$build/screenshots"
"$build/src/shell/kestrova-launcher"
launcher_window_wait 100 || { echo "The launcher window did not appear." >&2; exit 1; }
sleep 4
xwd -root -silent | convert xwd:- "$shots/1-started.png"
# "Check client" sits in the hero band; find it by its place in the 1320x900 layout.
eval "$(xdotool getwindowgeometry --shell "$window")"
xdotool mousemove --window "$window" 370 655 click 1
sleep 15
xwd -root -silent | convert xwd:- "$shots/2-after-check.png"
pkill -f "$XDG_DATA_HOME/Kestrova/Launcher/Kestrova Launcher.exe" || true
