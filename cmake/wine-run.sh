#!/usr/bin/env bash
# Runs a Windows program of the cross build under wine64: the emulator that
# CMake and CTest put in front of every Windows executable they run. The
# prefix is WINEPREFIX when set (the test script makes one per run), else one
# beside the Windows build.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export WINEPREFIX="${WINEPREFIX:-$here/../build-windows/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
# No .NET or HTML engine is needed: skip their installers on a new prefix.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
exec "$wine" "$@"
