#!/usr/bin/env bash
# The launcher on a built-in demo release, from a fresh machine:
#  1. installs what is needed and builds (scripts/setup.sh);
#  2. makes a demo key pair, a demo client and a signed release of it with
#     kestrova-release, and a CA and server certificate for 127.0.0.1;
#  3. builds the launcher with those build-time settings (build-demo/);
#  4. serves the release on https://127.0.0.1:8443 and starts the launcher
#     with fresh settings and data folders.
# With a display the window opens: press "Check client" to install the demo
# client. Without one it runs under Xvfb, presses "Check client" itself and
# writes screenshots to build-demo/screenshots/.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

bash scripts/setup.sh >&2
release_tool="$top/build/tools/release/kestrova-release"
demo="$top/build-demo/release"
port="${KESTROVA_DEMO_PORT:-8443}"
mkdir -p "$demo"

# A key pair and certificates are made once and kept for later runs.
[ -f "$demo/keys/release-public.key" ] || "$release_tool" keygen --out "$demo/keys" >/dev/null
if [ ! -f "$demo/tls/server.pem" ]; then
  mkdir -p "$demo/tls"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
    -subj "/CN=Kestrova demo CA" -keyout "$demo/tls/ca-key.pem" -out "$demo/tls/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$demo/tls/server-key.pem" -out "$demo/tls/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n' > "$demo/tls/ext.cnf"
  openssl x509 -req -in "$demo/tls/server.csr" -CA "$demo/tls/ca.pem" -CAkey "$demo/tls/ca-key.pem" \
    -CAcreateserial -days 3650 -extfile "$demo/tls/ext.cnf" -out "$demo/tls/server.pem" 2>/dev/null
fi
public_key=$(tr -d '\n' < "$demo/keys/release-public.key")

# The demo client and its signed release.
rm -rf "$demo/root" "$demo/client"
"$release_tool" demo-client --out "$demo/client" >/dev/null
"$release_tool" publish-client --key "$demo/keys/release-secret.key" --version "demo-1" \
  --source "$demo/client" --out "$demo/root" >&2

cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTROVA_BUILD_TESTS=OFF -DKESTROVA_BUILD_BENCH=OFF \
  -DKESTROVA_RELEASE_ORIGIN="https://127.0.0.1:$port" -DKESTROVA_RELEASE_PUBLIC_KEY="$public_key" \
  -DKESTROVA_EXTRA_CA_FILE="$demo/tls/ca.pem" >&2
cmake --build build-demo --target kestrova-launcher >&2

"$release_tool" serve "$demo/root" --port "$port" --cert "$demo/tls/server.pem" --key "$demo/tls/server-key.pem" >&2 &
server=$!
home=$(mktemp -d)
cleanup() {
  pkill -f "$home/data/Kestrova/Launcher/Kestrova Launcher.exe" 2>/dev/null || true
  kill "$server" 2>/dev/null || true
}
trap cleanup EXIT
export XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/runtime"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# The demo client goes into an empty folder of this run, chosen up front so
# that "Check client" installs it straight away.
mkdir -p "$home/HighFive" "$XDG_CONFIG_HOME/com.kestrova.launcher"
printf '{"project":"h5","installDirs":{"h5":"%s"},"options":{"language":"en","windowed":true,"lowDetail":false},"concurrency":4,"rateLimit":0}' \
  "$home/HighFive" > "$XDG_CONFIG_HOME/com.kestrova.launcher/settings.json"
echo "Settings and data of this run: $home; the client goes to $home/HighFive" >&2

if [ -n "${DISPLAY:-}" ] && [ -z "${KESTROVA_DEMO_HEADLESS:-}" ]; then
  # The first start installs the managed copy and hands over to it.
  ./build-demo/src/shell/kestrova-launcher
  while pgrep -f "$home/data/Kestrova/Launcher/Kestrova Launcher.exe" >/dev/null; do sleep 1; done
else
  mkdir -p build-demo/screenshots
  xvfb-run -a -s "-screen 0 1400x1000x24" bash scripts/demo-session.sh "$top/build-demo" >&2
  echo "Screenshots: $top/build-demo/screenshots/" >&2
  echo "Installed client files: $(find "$home/HighFive" -type f | wc -l)" >&2
fi
