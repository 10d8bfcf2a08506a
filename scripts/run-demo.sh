#!/usr/bin/env bash
# The launcher on a built-in demo release, from a fresh machine:
#  1. installs the Debian packages the demo needs (no test or Windows tools);
#  2. builds, in build-demo/, only the release tool, the stand-in client and
#     the launcher;
#  3. makes a demo key pair, a demo client and a signed release of it with
#     the release tool, and a CA and server certificate for 127.0.0.1;
#  4. serves the release on https://127.0.0.1:8443 and starts the launcher
#     (built to trust that key and CA) with fresh settings and data folders.
# With a display the window opens: press "INSTALL" to install the demo client.
# Without one (or with KESTROVA_DEMO_HEADLESS=1) it runs under Xvfb, presses
# the install button itself (found by its label), waits for the install to end,
# checks every file arrived and keeps screenshots in build-demo/screenshots/.
# The port is KESTROVA_DEMO_PORT (default 8443). Each step prints one line with
# its time; their output goes to build-demo/demo-build.log, and a failed step
# shows the end of that log.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
export KESTROVA_DEMO_START=$(date +%s)
. scripts/lib/steps.sh

port="${KESTROVA_DEMO_PORT:-8443}"
fail() { echo "run-demo: $*" >&2; exit 1; }
[[ "$port" =~ ^[0-9]+$ ]] && [ "$port" -ge 1 ] && [ "$port" -le 65535 ] ||
  fail "KESTROVA_DEMO_PORT must be a port number from 1 to 65535, not \"$port\"."
# Something already answering on the port would serve (or share) the launcher's
# requests: refuse before building anything.
port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port_taken "$port" &&
  fail "port $port on 127.0.0.1 is already in use (another demo still running?). Stop that program, or pick another port: KESTROVA_DEMO_PORT=8543 bash scripts/run-demo.sh"

mkdir -p build-demo
step_log="$top/build-demo/demo-build.log"
: >"$step_log"
demo="$top/build-demo/release"
mkdir -p "$demo"

step "Debian packages for the demo" install_packages "${demo_packages[@]}"

# A key pair and certificates are made once and kept for later runs; the
# launcher is built to trust exactly them.
launcher_settings() {
  local key=""
  [ -f "$demo/keys/release-public.key" ] && key=$(tr -d '\n' <"$demo/keys/release-public.key")
  cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKESTROVA_BUILD_TESTS=OFF -DKESTROVA_BUILD_BENCH=OFF \
    -DKESTROVA_RELEASE_ORIGIN="https://127.0.0.1:$port" -DKESTROVA_RELEASE_PUBLIC_KEY="$key" \
    -DKESTROVA_EXTRA_CA_FILE="$demo/tls/ca.pem"
}
step "configure build-demo/" launcher_settings
step "build the release tool and the stand-in client" cmake --build build-demo --target kestrova-release
release_tool="$top/build-demo/tools/release/kestrova-release"

make_keys() {
  [ -f "$demo/keys/release-public.key" ] || "$release_tool" keygen --out "$demo/keys" || return 1
  [ -f "$demo/tls/server.pem" ] && return 0
  mkdir -p "$demo/tls"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
    -subj "/CN=Kestrova demo CA" -keyout "$demo/tls/ca-key.pem" -out "$demo/tls/ca.pem" &&
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$demo/tls/server-key.pem" -out "$demo/tls/server.csr" &&
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n' >"$demo/tls/ext.cnf" &&
  openssl x509 -req -in "$demo/tls/server.csr" -CA "$demo/tls/ca.pem" -CAkey "$demo/tls/ca-key.pem" \
    -CAcreateserial -days 3650 -extfile "$demo/tls/ext.cnf" -out "$demo/tls/server.pem"
}
step "demo key pair and certificates" make_keys

# The demo client and its signed release.
rm -rf "$demo/root" "$demo/client"
step "demo client" "$release_tool" demo-client --out "$demo/client"
step "signed release" "$release_tool" publish-client --key "$demo/keys/release-secret.key" --version "demo-1" \
  --source "$demo/client" --out "$demo/root"
expected=$(find "$demo/client" -type f | wc -l)

step "configure the launcher with the demo's key" launcher_settings
step "build the launcher" cmake --build build-demo --target kestrova-launcher
echo "Built: build-demo/src/shell/kestrova-launcher; release demo-1 with $expected files." >&2

# The port may have been taken while building.
port_taken "$port" && fail "port $port on 127.0.0.1 was taken while building. Pick another port: KESTROVA_DEMO_PORT=8543 bash scripts/run-demo.sh"
server_log="$top/build-demo/release-server.log"
"$release_tool" serve "$demo/root" --port "$port" --cert "$demo/tls/server.pem" --key "$demo/tls/server-key.pem" > "$server_log" 2>&1 &
server=$!
home=$(mktemp -d)
cleanup() {
  pkill -f "$home/data/Kestrova/Launcher/Kestrova Launcher.exe" 2>/dev/null || true
  if kill -0 "$server" 2>/dev/null; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  # A run without a display keeps nothing of the player's side.
  [ -n "${headless:-}" ] && rm -rf "$home"
  true
}
trap cleanup EXIT
# The server is up when it answers; if it ends first, say why and stop.
for _ in $(seq 1 50); do
  port_taken "$port" && break
  kill -0 "$server" 2>/dev/null || { cat "$server_log" >&2; fail "the release server did not start on port $port."; }
  sleep 0.1
done
port_taken "$port" || fail "the release server does not answer on port $port."
echo "Serving the demo release on https://127.0.0.1:$port (log: $server_log)" >&2
export XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/runtime"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# The demo client goes into an empty folder of this run, chosen up front so
# that "Check client" installs it straight away.
mkdir -p "$home/HighFive" "$XDG_CONFIG_HOME/com.kestrova.launcher"
printf '{"project":"h5","installDirs":{"h5":"%s"},"options":{"language":"en","windowed":true,"lowDetail":false},"concurrency":4,"rateLimit":0}' \
  "$home/HighFive" > "$XDG_CONFIG_HOME/com.kestrova.launcher/settings.json"
echo "Settings and data of this run: $home; the client goes to $home/HighFive" >&2

headless=""
[ -n "${DISPLAY:-}" ] && [ -z "${KESTROVA_DEMO_HEADLESS:-}" ] || headless=1
if [ -z "$headless" ]; then
  # The first start installs the managed copy and hands over to it.
  ./build-demo/src/shell/kestrova-launcher
  while pgrep -f "$home/data/Kestrova/Launcher/Kestrova Launcher.exe" >/dev/null; do sleep 1; done
else
  shots="$top/build-demo/screenshots"
  rm -rf "$shots" && mkdir -p "$shots"
  # The accessibility bus's own chatter is left out of the output.
  set +e
  xvfb-run -a -s "-screen 0 1400x1000x24" dbus-run-session -- \
    bash scripts/demo-session.sh "$top/build-demo" "$shots" 2>&1 | grep -v "^dbus-daemon\|SpiRegistry" >&2
  session=${PIPESTATUS[0]}
  set -e
  installed=$(find "$home/HighFive" -type f ! -name '.*' | wc -l)
  echo "Screenshots: $shots/" >&2
  echo "Installed client files: $installed of $expected" >&2
  [ "$session" -eq 0 ] || fail "the demo session ended with exit code $session."
  [ "$installed" -ge "$expected" ] || fail "the client was not installed; see the screenshots and $server_log."
  diff -rq --exclude=.kestrova-file-cache.json "$demo/client" "$home/HighFive" >&2 ||
    fail "the installed client differs from the release (above)."
  echo "The demo client is installed, identical to the release." >&2
fi
