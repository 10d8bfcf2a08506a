#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo use, then
# configures and builds the project: Linux first, then the Windows x64 cross
# build (KESTROVA_WINDOWS=0 leaves it out). Prints one line per step with its
# time; each step's output goes to build-logs/setup.log. Safe to run again: it
# installs only what is missing and rebuilds only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/steps.sh

mkdir -p build-logs
step_log="$(pwd)/build-logs/setup.log"
: >"$step_log"
total=$SECONDS

step "Debian packages" install_packages "${demo_packages[@]}" "${test_packages[@]}"
# The page's tests need Node.js 20+ with npm (playwright-core drives Debian's
# chromium; no browser is downloaded).
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  step "Node.js and npm" install_packages nodejs npm
fi
[ -d node_modules/playwright-core ] || step "the page tests' npm packages" npm ci --no-audit --no-fund

preset="${KESTROVA_PRESET:-default}"
step "configure the Linux build ($preset)" cmake --preset "$preset" "$@"
step "build for Linux ($preset)" cmake --build --preset "$preset"

# The Windows x64 build: cross toolchain, Wine and the static sysroot (reused
# while the source packages keep their versions), then the Windows preset.
if [ "${KESTROVA_WINDOWS:-1}" = 1 ]; then
  step_log="$step_log" bash scripts/setup-windows.sh
  step "configure the Windows build" cmake --preset windows
  step "build for Windows" cmake --build --preset windows
fi
echo "Setup done in $((SECONDS - total)) s." >&2
