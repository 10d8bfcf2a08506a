#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo use, then
# configures and builds the project. Safe to run again: it installs only what
# is missing and rebuilds only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build g++ pkg-config git
  libssl-dev openssl          # SHA-256 (EVP), TLS, and the openssl tool for certificates and benchmarks
  libsodium-dev               # Ed25519 strict verification, base64
  libcurl4-openssl-dev        # the HTTPS client
  nlohmann-json3-dev          # JSON
  libexpected-dev             # tl::expected under Result<T>
  libcpp-httplib-dev          # the test release server
  libgtest-dev libgmock-dev libbenchmark-dev
  e2fsprogs                   # chattr, for the tests of an unreplaceable settings file
  libwebkit2gtk-4.1-dev libgtk-3-dev   # the window and its embedded page
  xvfb xauth x11-apps imagemagick xdotool   # the window under a virtual display, screenshots
  chromium                    # the page's browser tests
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The page's tests need Node.js 20+ with npm (playwright-core drives Debian's
# chromium; no browser is downloaded).
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends nodejs npm
fi
[ -d node_modules/playwright-core ] || npm ci --no-audit --no-fund

preset="${KESTROVA_PRESET:-default}"
cmake --preset "$preset" "$@"
cmake --build --preset "$preset"

# The Windows x64 build: cross toolchain, Wine and the static sysroot (reused
# while the source packages keep their versions), then the Windows preset.
# KESTROVA_WINDOWS=0 leaves it out.
if [ "${KESTROVA_WINDOWS:-1}" = 1 ]; then
  bash scripts/setup-windows.sh
  cmake --preset windows
  cmake --build --preset windows
fi
