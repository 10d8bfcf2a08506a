#!/usr/bin/env bash
# Sets everything up, builds, and runs the whole test suite: the Linux suite,
# then the Windows suite under Wine. The last line is "N passed, N failed" and
# counts both.
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh || { echo "0 passed, 1 failed"; exit 1; }

passed=0
failed=0
status=0

# run_suite <preset>: runs CTest and adds its counts; a run without a summary
# line counts as one failure.
run_suite() {
  local log summary f t
  log=$(mktemp)
  ctest --preset "$1" 2>&1 | tee "$log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  summary=$(grep -E '[0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
  rm -f "$log"
  if [ -n "$summary" ]; then
    f=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$summary")
    t=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$summary")
    passed=$((passed + t - f))
    failed=$((failed + f))
  else
    failed=$((failed + 1))
    status=1
  fi
}

run_suite "${KESTROVA_PRESET:-default}"

if [ "${KESTROVA_WINDOWS:-1}" = 1 ]; then
  # A Wine prefix of this run only. Its wineserver is started before CTest and
  # stopped after: Wine's services would otherwise keep CTest's output open.
  prefix=$(mktemp -d)
  export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  # Wine shows the Windows programs' message boxes and dialogs on a virtual
  # display of this run.
  display=99
  while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
  Xvfb ":$display" -screen 0 1400x1000x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY=":$display"
  wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
  "$wineserver" --persistent   # goes to the background and stays until killed
  bash cmake/wine-run.sh wineboot --init >/dev/null 2>&1
  run_suite windows
  "$wineserver" --kill >/dev/null 2>&1
  "$wineserver" --wait >/dev/null 2>&1
  kill "$xvfb_pid" 2>/dev/null
  wait "$xvfb_pid" 2>/dev/null
  rm -rf "$prefix"
fi

echo "${passed} passed, ${failed} failed"
exit "$status"
