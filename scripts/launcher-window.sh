# Sourced by the scripts that drive the launcher's real window under a virtual
# display (the demo, the window test, the idle benchmark).

# Waits for the launcher's window, 0.2 s a look, up to TRIES looks (150 unless
# given); sets `window` to its id and returns 0, or returns 1 with `window` empty.
launcher_window_wait() {
  window=""
  for _ in $(seq 1 "${1:-150}"); do
    window=$(xdotool search --name "^Kestrova Launcher$" 2>/dev/null | head -n 1) && [ -n "$window" ] && return 0
    sleep 0.2
  done
  window=""
  return 1
}
