#!/usr/bin/env bash
# The README's first command, end to end and without a display: the demo
# builds its launcher, serves its signed release, presses the page's install
# button by its label and checks that the installed client is the release.
# It runs on the first free port from 18443 on, so that a demo or a second run
# on the usual port does not stop it.
set -uo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
port=""
for candidate in $(seq 18443 18542); do
  (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null || { port=$candidate; break; }
done
[ -n "$port" ] || { echo "FAIL: no free port from 18443 to 18542"; exit 1; }
KESTROVA_DEMO_PORT="$port" KESTROVA_DEMO_HEADLESS=1 bash "$top/scripts/run-demo.sh"
