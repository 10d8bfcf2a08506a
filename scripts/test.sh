#!/usr/bin/env bash
# Sets everything up, builds, and runs the whole test suite. The last line is
# "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh || { echo "0 passed, 1 failed"; exit 1; }

preset="${KESTROVA_PRESET:-default}"
log=$(mktemp)
ctest --preset "$preset" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}

summary=$(grep -E '[0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
rm -f "$log"
if [ -n "$summary" ]; then
  failed=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$summary")
  total=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$summary")
  echo "$((total - failed)) passed, ${failed} failed"
else
  echo "0 passed, 1 failed"
  status=1
fi
exit "$status"
