#!/usr/bin/env bash
# What an idle launcher window costs: the processor time that its web process
# (and the launcher process itself) spend while nobody touches the window,
# as a share of one core. Players leave the launcher open for hours; the
# target for the settled page is under 3 % of one core.
#
# usage: idle_cpu.sh LAUNCHER [SETTLE_SECONDS] [MEASURE_SECONDS]
#   LAUNCHER         the built kestrova-launcher
#   SETTLE_SECONDS   wait this long after the window appears (default 25)
#   MEASURE_SECONDS  then measure over this long (default 20)
# Without a display it runs itself under xvfb-run at 1400x1000. The launcher
# runs with fresh settings and data folders of its own and is closed at the end.
set -uo pipefail
. "$(dirname "$0")/../scripts/launcher-window.sh"
launcher=$(realpath "${1:?usage: idle_cpu.sh LAUNCHER [SETTLE_SECONDS] [MEASURE_SECONDS]}")
settle="${2:-25}"
measure="${3:-20}"
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1400x1000x24" bash "$0" "$launcher" "$settle" "$measure"
fi

home=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  fi
  rm -rf "$home"
}
trap cleanup EXIT
export XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/runtime"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
managed="$XDG_DATA_HOME/Kestrova/Launcher/Kestrova Launcher.exe"
mkdir -p "$(dirname "$managed")"
cp "$launcher" "$managed"

"$managed" >/dev/null 2>&1 &
pid=$!
launcher_window_wait || { echo "idle_cpu: the launcher window did not appear" >&2; exit 1; }

# The web process is a child of this launcher (other WebKit programs may run).
web=""
for _ in $(seq 1 50); do
  for child in $(ps -o pid= --ppid "$pid"); do
    # comm holds the first 15 bytes of the name: "WebKitWebProces".
    case "$(cat "/proc/$child/comm" 2>/dev/null)" in WebKitWebProces*) web=$child ;; esac
  done
  [ -n "$web" ] && break
  sleep 0.2
done
[ -n "$web" ] || { echo "idle_cpu: no WebKitWebProcess under the launcher ($pid)" >&2; exit 1; }

# utime + stime in clock ticks (fields 14 and 15; the name may hold spaces).
ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }

sleep "$settle"
hz=$(getconf CLK_TCK)
web_a=$(ticks "$web"); ui_a=$(ticks "$pid"); t_a=$(date +%s.%N)
sleep "$measure"
web_b=$(ticks "$web"); ui_b=$(ticks "$pid"); t_b=$(date +%s.%N)
kill -0 "$pid" 2>/dev/null || { echo "idle_cpu: the launcher ended during the measurement" >&2; exit 1; }

awk -v wa="$web_a" -v wb="$web_b" -v ua="$ui_a" -v ub="$ui_b" -v ta="$t_a" -v tb="$t_b" -v hz="$hz" -v s="$settle" '
  BEGIN {
    secs = tb - ta
    web = 100 * (wb - wa) / hz / secs
    ui = 100 * (ub - ua) / hz / secs
    printf "idle over %.1f s after %d s of settling (share of one core):\n", secs, s
    printf "  web process       %6.2f %%   target < 3 %%   %s\n", web, (web < 3 ? "ok" : "OVER")
    printf "  launcher process  %6.2f %%\n", ui
  }'
