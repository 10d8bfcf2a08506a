#!/usr/bin/env bash
# The real window under a virtual display: it opens with its title and size,
# paints the embedded page, a second normal start ends at once with exit 0,
# and SIGTERM closes it with exit 0.
# usage: window_test.sh LAUNCHER ARTIFACT_DIR   (run inside xvfb-run)
set -uo pipefail
. "$(dirname "$0")/../../scripts/launcher-window.sh"
launcher="$1"
artifacts="$2"
mkdir -p "$artifacts"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/runtime"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
fail() { echo "FAIL: $*"; exit 1; }

# Waits up to 30 s for the launcher's window; sets window and its geometry
# (X, Y, WIDTH, HEIGHT), or fails with "the window did not appear" and $1.
wait_for_window() {
  launcher_window_wait || fail "the window did not appear$1"
  eval "$(xdotool getwindowgeometry --shell "$window")"
}

# Normal mode runs as the managed copy; put it in place so this process is it.
managed="$XDG_DATA_HOME/Kestrova/Launcher/Kestrova Launcher.exe"
mkdir -p "$(dirname "$managed")"
cp "$launcher" "$managed"

"$managed" &
first=$!
wait_for_window ""
[ "$WIDTH" = 1320 ] && [ "$HEIGHT" = 900 ] || fail "window size ${WIDTH}x${HEIGHT}, expected 1320x900"

# A second start of the same user ends at once and leaves the first running.
timeout 20 "$managed"
second=$?
[ "$second" = 0 ] || fail "the second start ended with $second"
kill -0 "$first" 2>/dev/null || fail "the first window ended"

# shoot FILE: a screenshot of the whole display.
shoot() { xwd -root -silent | convert xwd:- "$1"; }
# footer SHOT FILE: the window's footer cut out of a screenshot.
footer() { convert "$1" -crop "700x100+$X+$((Y + 800))" +repage "$2"; }

# The page is painted from the embedded files (a blank view has a handful of
# colours); a loaded machine may take a while, so look again until it is.
colours=0
for _ in $(seq 60); do
  shoot "$artifacts/window-no-folder.png"
  colours=$(convert "$artifacts/window-no-folder.png" -format %k info:)
  [ "$colours" -gt 500 ] && break
  sleep 1
done
[ "$colours" -gt 500 ] || fail "the page was not painted ($colours colours)"
footer_a="$home/footer-a.png"
footer_b="$home/footer-b.png"
# The footer's first text may still be arriving: wait until two shots agree.
for _ in $(seq 30); do
  sleep 1
  shoot "$artifacts/window-no-folder.png"
  footer "$artifacts/window-no-folder.png" "$footer_b"
  [ -f "$footer_a" ] && [ "$(compare -metric AE "$footer_a" "$footer_b" null: 2>&1 | cut -d' ' -f1)" = 0 ] && break
  mv "$footer_b" "$footer_a"
done

kill -TERM "$first"
wait "$first"
code=$?
[ "$code" = 0 ] || fail "closing ended with exit code $code"

# The bridge answers the page: with an install folder in the settings, the
# footer shows it (get_install_dir) instead of the call to choose one.
mkdir -p "$home/Games/HighFive" "$XDG_CONFIG_HOME/com.kestrova.launcher"
printf '{"project":"h5","installDirs":{"h5":"%s"},"options":{"language":"en","windowed":true,"lowDetail":false},"concurrency":4,"rateLimit":0}' \
  "$home/Games/HighFive" > "$XDG_CONFIG_HOME/com.kestrova.launcher/settings.json"
"$managed" &
again=$!
wait_for_window " the second time"
changed=0
for _ in $(seq 60); do
  shoot "$artifacts/window-with-folder.png"
  # A view not painted yet differs from the first footer too: compare only
  # once the page is there.
  if [ "$(convert "$artifacts/window-with-folder.png" -format %k info:)" -gt 500 ]; then
    footer "$artifacts/window-with-folder.png" "$footer_b"
    changed=$(compare -metric AE "$footer_a" "$footer_b" null: 2>&1 | cut -d' ' -f1)
    [ "${changed%.*}" -gt 200 ] 2>/dev/null && break
  fi
  sleep 1
done
[ "${changed%.*}" -gt 200 ] 2>/dev/null || fail "the footer did not change with the install folder ($changed pixels)"
kill -TERM "$again"
wait "$again" || fail "closing the second window failed"
echo "PASS"
