#!/usr/bin/env bash
# Sets everything up and starts the launcher's command bridge on a fresh
# settings folder, so the dispatcher can be tried by hand: type one JSON
# request per line, for example
#   {"id": 1, "command": "get_projects", "args": {}}
# End the input with Ctrl-D.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh >&2
demo_home=$(mktemp -d)
export XDG_CONFIG_HOME="$demo_home/config" XDG_DATA_HOME="$demo_home/data"
echo "Settings folder: $XDG_CONFIG_HOME/com.kestrova.launcher" >&2
echo 'Type requests such as {"id": 1, "command": "get_ui_config", "args": {}} (Ctrl-D ends).' >&2
exec ./build/tools/bridge/kestrova-bridge --events "$@"
