#!/usr/bin/env bash
# Runs every updater benchmark once and prints one table; see README.md.
#
#   bench/run_updater_bench.sh [BUILD_DIR]
#
# BUILD_DIR defaults to build/ beside this folder and must hold bench_updater,
# kestrova-bridge-bench and tools/release/kestrova-release. Data goes into a fresh folder under
# $TMPDIR (else /tmp), about 5 GiB at the peak (figure 8), removed at the end.
# Needs openssl, curl and find on PATH. Traffic stays on 127.0.0.1.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
bench=$build/bench/bench_updater
bridge=$build/bench/kestrova-bridge-bench
release=$build/tools/release/kestrova-release
for tool in "$bench" "$bridge" "$release"; do
  [[ -x $tool ]] || { echo "missing $tool (build bench_updater, kestrova-bridge-bench and kestrova-release first)" >&2; exit 1; }
done
for program in openssl curl find; do
  command -v "$program" >/dev/null || { echo "$program is not on PATH" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-bench-updater-XXXXXX")
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
rows=$work/rows.txt
: >"$rows"
step() { echo "== $*" >&2; }
# KESTROVA_BENCH_FIGURES="1-5 6 7 5i 8 9" (the default) picks the groups to run:
# "1-5" (check, cached check, download, rate limit, bridge), "5" (the bridge
# alone), "1e" (the forced check through the bridge alone), "5i" (figure 5
# with and without one indexed 64 MiB file), "6", "7", "8" (a patch of a 1 GiB
# archive by chunks, through the bridge, needs nginx), "9" (a rebuild from
# the old copy, local).
wants() { [[ " ${KESTROVA_BENCH_FIGURES:-1-5 6 7 5i 8 9} " == *" $1 "* ]]; }
# Shows a mode's progress lines and keeps its ROW lines for the table.
run() { "$bench" "$@" | tee -a /dev/stderr | grep '^ROW|' >>"$rows" || true; }

if wants 1-5; then
step "client: 64 files of 16 MiB (fixed seed)"
"$bench" gen --dir "$work/client" --manifest "$work/client.json" --files 64 --size $((16 << 20)) --folders 4 --seed 1 >&2

step "1: check phase, every file hashed"
run check --dir "$work/client" --manifest "$work/client.json" --rounds 3

fi
if wants 1-5 || wants 5; then
step "small client: 30,000 files of 1 KiB"
"$bench" gen --dir "$work/small" --manifest "$work/small.json" --files 29999 --size 1024 --folders 30 --seed 2 >&2
fi
if wants 1-5; then
step "2: check with a matching cache"
run cached --dir "$work/small" --manifest "$work/small.json" --rounds 5
fi

step "release: key pair, certificate, publish, serve"
public_key=$("$release" keygen --out "$work/keys" | tail -n 1)
mkdir -p "$work/tls"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/tls/key.pem" -out "$work/tls/cert.pem" 2>/dev/null
if wants 1-5; then
"$release" publish-client --key "$work/keys/release-secret.key" --version bench-1 --source "$work/client" \
  --out "$work/root" >&2
rm -rf "$work/client"
# The rate limit's files: one of 20 MiB per worker keeps all four busy for the
# whole 10 s at 8 MiB/s. Published beside the first release, only the blobs stay.
"$bench" gen --dir "$work/paced" --manifest "$work/paced.json" --files 4 --size $((20 << 20)) --folders 1 --seed 3 >&2
"$release" publish-client --key "$work/keys/release-secret.key" --version bench-paced --source "$work/paced" \
  --out "$work/paced-root" >&2
cp -n "$work/paced-root/updater/blobs/"* "$work/root/updater/blobs/"
rm -rf "$work/paced" "$work/paced-root"
fi
# start_nginx NGINX ROOT CERT KEY [PORT]: serves ROOT over TLS on PORT, else
# on a free port; sets origin and server_pid.
start_nginx() {
  local nginx=$1 root=$2 cert=$3 key=$4 fixed_port=${5:-} conf=$work/nginx/nginx.conf port
  mkdir -p "$work/nginx/tmp"
  for _ in $(seq 20); do
    port=${fixed_port:-$((20000 + RANDOM % 30000))}
    cat >"$conf" <<CONF
# Runs in the foreground as this user; the bench script stops it.
daemon off;
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
$( [[ $(id -u) == 0 ]] && echo "user root;" )
events { worker_connections 64; }
http {
  $( if [[ -n $access_log ]]; then
       echo "log_format sent '\$status \$body_bytes_sent \$uri';"
       echo "access_log $access_log sent;"
     else
       echo "access_log off;"
     fi )
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  default_type application/octet-stream;
  types { application/json json; }
  sendfile on;
  keepalive_requests 10000;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $cert;
    ssl_certificate_key $key;
    root $root;
  }
}
CONF
    "$nginx" -p "$work/nginx" -c "$conf" >"$work/serve.log" 2>&1 &
    server_pid=$!
    for _ in $(seq 50); do
      if curl --silent --fail --cacert "$cert" -o /dev/null "https://127.0.0.1:$port/updater/h5/manifest.json"; then
        origin=https://127.0.0.1:$port
        echo "server: nginx at $origin" >&2
        return 0
      fi
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  done
  cat "$work/serve.log" "$work/nginx/error.log" >&2 2>/dev/null || true
  echo "nginx did not start" >&2
  exit 1
}

# start_release_serve ROOT CERT KEY [PORT]: the same with kestrova-release serve.
start_release_serve() {
  local root=$1 cert=$2 key=$3 port=${4:-0}
  origin=
  "$release" serve "$root" --port "$port" --cert "$cert" --key "$key" >"$work/serve.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do
    origin=$(grep -o 'https://127\.0\.0\.1:[0-9]*' "$work/serve.log" || true)
    [[ -n $origin ]] && break
    sleep 0.1
  done
  [[ -n $origin ]] || { cat "$work/serve.log" >&2; echo "the server did not start" >&2; exit 1; }
  echo "server: kestrova-release serve at $origin" >&2
}

stop_server() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  server_pid=
}

# serve ROOT CERT KEY [PORT]: nginx, the static server a publisher would use;
# without it (or with KESTROVA_BENCH_SERVER=release) the project's own
# development server.
serve() {
  if [[ ${KESTROVA_BENCH_SERVER:-} != release && -n $nginx ]]; then
    start_nginx "$nginx" "$@"
  else
    start_release_serve "$@"
  fi
}

origin=
# Set to a file, nginx logs "STATUS BODY-BYTES URI" of every request there.
access_log=
nginx=$(command -v nginx || true)
[[ -z $nginx && -x /usr/sbin/nginx ]] && nginx=/usr/sbin/nginx

# The benchmark's bridge was built to ask 127.0.0.1:29445 with its own key
# pair and certificate (bench/CMakeLists.txt). KESTROVA_BENCH_ALSO_BRIDGE
# names a second kestrova-bridge-bench (an earlier build given this build's
# bridge-keys and bridge-tls) timed the same way in figures 1e and 5.
# KESTROVA_BENCH_CHECK_PERF names a file for `perf record -g` of one more,
# untimed check of figure 5.
if wants 1-5 || wants 5; then
step "5: check_update through the bridge, 30,000 unchanged files, matching cache"
"$bench" sign --key "$build/bench/bridge-keys/release-secret.key" --manifest "$work/small.json" \
  --out "$work/small-root/updater/h5/manifest.json"
serve "$work/small-root" "$build/bench/bridge-tls/cert.pem" "$build/bench/bridge-tls/key.pem" 29445
run bridge --bridge "$bridge" --dir "$work/small" --home "$work/bridge-home" --rounds 5 \
  --also "${KESTROVA_BENCH_ALSO_BRIDGE:-}" --perf-out "${KESTROVA_BENCH_CHECK_PERF:-}"
stop_server
rm -rf "$work/small" "$work/small-root" "$work/bridge-home"
fi

if wants 1-5 || wants 1e; then
step "1e: forced check_update through the bridge, 64 files of 16 MiB, against openssl dgst"
"$bench" gen --dir "$work/hashed" --manifest "$work/hashed.json" --files 64 --size $((16 << 20)) --folders 4 --seed 1 >&2
"$bench" sign --key "$build/bench/bridge-keys/release-secret.key" --manifest "$work/hashed.json" \
  --out "$work/hashed-root/updater/h5/manifest.json"
serve "$work/hashed-root" "$build/bench/bridge-tls/cert.pem" "$build/bench/bridge-tls/key.pem" 29445
run bridge-hash --bridge "$bridge" --dir "$work/hashed" --home "$work/hashed-home" --manifest "$work/hashed.json" \
  --rounds 5 --also "${KESTROVA_BENCH_ALSO_BRIDGE:-}"
stop_server
rm -rf "$work/hashed" "$work/hashed-root" "$work/hashed-home"
fi

if wants 1-5; then
serve "$work/root" "$work/tls/cert.pem" "$work/tls/key.pem"

step "3: download, 4 workers, against curl --parallel"
mkdir -p "$work/dl"
run download --origin "$origin" --public-key "$public_key" --ca "$work/tls/cert.pem" \
  --manifest "$work/client.json" --dir "$work/dl" --rounds 5 --concurrency 4

step "4: rate limit 8 MiB/s, 4 workers, 4 files of 20 MiB (about 10 s)"
run ratelimit --origin "$origin" --ca "$work/tls/cert.pem" --manifest "$work/paced.json" \
  --dir "$work/rl" --files 4 --rate-mib 8 --concurrency 4

stop_server
rm -rf "$work/root" "$work/dl" "$work/rl"
fi

# download_figure LABEL NAME TARGET DURABLE-TARGET GEN-OPTIONS...: generates a
# client, publishes it as a release of its own, serves it and runs the
# download figure on it; the targets go on the rows against curl and against
# curl then sync.
download_figure() {
  local label=$1 name=$2 target=$3 durable_target=$4
  shift 4
  "$bench" gen --dir "$work/$name" --manifest "$work/$name.json" "$@" >&2
  "$release" publish-client --key "$work/keys/release-secret.key" --version "bench-$name" --source "$work/$name" \
    --out "$work/$name-root" >&2
  serve "$work/$name-root" "$work/tls/cert.pem" "$work/tls/key.pem"
  mkdir -p "$work/$name-dl"
  # With KESTROVA_BENCH_ALSO_UPDATER (an earlier build's bench_updater), both
  # builds run in turn against the same server, KESTROVA_BENCH_ALSO_PASSES
  # times each (default 2), the earlier one first in every other pass.
  local benches=("$bench") pass
  [[ -n ${KESTROVA_BENCH_ALSO_UPDATER:-} ]] && benches+=("$KESTROVA_BENCH_ALSO_UPDATER")
  local passes=1
  ((${#benches[@]} > 1)) && passes=${KESTROVA_BENCH_ALSO_PASSES:-2}
  for ((pass = 0; pass < passes; pass++)); do
    local order=("${benches[@]}")
    ((pass % 2 == 1 && ${#benches[@]} > 1)) && order=("${benches[1]}" "${benches[0]}")
    for one in "${order[@]}"; do
      local tag=""
      [[ $one != "$bench" ]] && tag=" (--also)"
      echo "pass $((pass + 1)): $one" >&2
      "$one" download --origin "$origin" --public-key "$public_key" --ca "$work/tls/cert.pem" \
        --manifest "$work/$name.json" --dir "$work/$name-dl" --rounds 3 --concurrency 4 --label "$label$tag" \
        --target "$target" --durable-target "$durable_target" | tee -a /dev/stderr | grep '^ROW|' >>"$rows" || true
    done
  done
  stop_server
  # The generated client is removed only now: a removal of thousands of files
  # just before the timed runs would slow whichever side creates files first
  # (see run_download).
  rm -rf "$work/$name" "$work/$name-root" "$work/$name-dl"
}

wants 6 && step "6: download of 20,000 small files (1-64 KiB), 4 workers, against curl --parallel then sync"
wants 6 && download_figure "6 small files" smallfiles "(shown)" ">= 1.0, aim 1.5" --files 20000 --size 1024 --size-max 65536 --folders 40 --seed 4

wants 7 && step "7: download of 2,000 files (64-512 KiB), every 10th a copy of the one before, against curl per entry"
wants 7 && download_figure "7 shared digests" shared "(shown)" "(shown)" --files 2000 --size 65536 --size-max 524288 --folders 20 --repeat-every 10 \
  --seed 5

bridge_keys=$build/bench/bridge-keys/release-secret.key
bridge_tls=$build/bench/bridge-tls

if wants 5i; then
step "5i: figure 5 with and without one indexed 64 MiB file (releases from publish-client)"
# 29,998 files here and the two of Big below: a release holds at most 30,000.
"$bench" gen --dir "$work/idx" --manifest "$work/idx.json" --files 29997 --size 1024 --folders 30 --seed 2 >&2
"$release" publish-client --key "$bridge_keys" --version idx-a --source "$work/idx" --out "$work/idx-a-root" >&2
serve "$work/idx-a-root" "$bridge_tls/cert.pem" "$bridge_tls/key.pem" 29445
run bridge --bridge "$bridge" --dir "$work/idx" --home "$work/idx-a-home" --rounds 5 --label "5i without"
stop_server
"$bench" gen --dir "$work/idx/Big" --manifest "$work/idx-big.json" --files 1 --size $((64 << 20)) --folders 1 \
  --seed 6 >&2
"$release" publish-client --key "$bridge_keys" --version idx-b --source "$work/idx" --out "$work/idx-b-root" >&2
[[ $(find "$work/idx-b-root/updater/blobs" -type f | wc -l) -gt $(find "$work/idx-a-root/updater/blobs" -type f | wc -l) ]]
serve "$work/idx-b-root" "$bridge_tls/cert.pem" "$bridge_tls/key.pem" 29445
run bridge --bridge "$bridge" --dir "$work/idx" --home "$work/idx-b-home" --rounds 5 \
  --label "5i with an indexed 64 MiB file,"
stop_server
mv "$work/idx/Big" "$work/idx-big-aside"
serve "$work/idx-a-root" "$bridge_tls/cert.pem" "$bridge_tls/key.pem" 29445
run bridge --bridge "$bridge" --dir "$work/idx" --home "$work/idx-a-home" --rounds 5 --label "5i without, again,"
stop_server
rm -rf "$work/idx" "$work/idx-big-aside" "$work/idx-a-root" "$work/idx-b-root" "$work/idx-a-home" "$work/idx-b-home"
fi

if wants 8; then
step "8: a patch of a 1 GiB archive (1 % changed in 20 places, one insertion) by chunks, through the bridge"
[[ -n $nginx && ${KESTROVA_BENCH_SERVER:-} != release ]] || { echo "figure 8 counts bytes in nginx's log" >&2; exit 1; }
"$bench" gen --dir "$work/patch-old" --manifest "$work/patch-old.json" --files 1 --size $((1 << 30)) --folders 1 \
  --seed 8 >&2
archive=Data00/file00000.bin
mkdir -p "$work/patch-new/Data00"
cp -a "$work/patch-old/System" "$work/patch-new/"
"$bench" mutate --in "$work/patch-old/$archive" --out "$work/patch-new/$archive" --percent 1 --places 20 \
  --insert 65536 --seed 9 >&2
"$release" publish-client --key "$bridge_keys" --version patch-1 --source "$work/patch-old" \
  --out "$work/patch-root-old" >&2
"$release" publish-client --key "$bridge_keys" --version patch-2 --source "$work/patch-new" \
  --out "$work/patch-root-chunked" >&2
"$release" publish-client --key "$bridge_keys" --version patch-2 --source "$work/patch-new" \
  --out "$work/patch-root-whole" --no-chunk-index >&2
rm -rf "$work/patch-old" "$work/patch-new"
ln -s "$work/patch-root-old" "$work/patch-served"
access_log=$work/nginx/access.log
serve "$work/patch-served" "$bridge_tls/cert.pem" "$bridge_tls/key.pem" 29445
# The old install: one check_update of the old release into an empty folder.
run bridge-update --bridge "$bridge" --install-only 1 --dir "$work/patch-pristine" --home "$work/patch-home"
rm -rf "$work/patch-root-old"
# KESTROVA_BENCH_PATCH_RATES: the launcher's rate limits (MiB/s, 0 = none) to
# run the patch with; a limit stands for a player's slower line.
# KESTROVA_BENCH_PATCH_PERF names a file for `perf record -g` of one more,
# untimed update by chunks without a limit.
for rate in ${KESTROVA_BENCH_PATCH_RATES:-0 100 40}; do
  rounds=5
  ((rate > 0)) && rounds=3
  run bridge-update --bridge "$bridge" --dir "$work/patch-install" --pristine "$work/patch-pristine" \
    --home "$work/patch-home" --served "$work/patch-served" --chunked "$work/patch-root-chunked" \
    --whole "$work/patch-root-whole" --log "$access_log" --archive "$archive" --rounds "$rounds" --rate-mib "$rate" \
    --perf-out "$( ((rate == 0)) && echo "${KESTROVA_BENCH_PATCH_PERF:-}")"
done
stop_server
access_log=
rm -rf "$work/patch-"*
fi

if wants 9; then
step "9: rebuild of a 1 GiB file from its old copy, every chunk local, against cp then sync"
"$bench" gen --dir "$work/rebuild" --manifest "$work/rebuild.json" --files 1 --size $((1 << 30)) --folders 1 \
  --seed 10 >&2
run rebuild --old "$work/rebuild/Data00/file00000.bin" --dir "$work/rebuild/Data00" --rounds 5
run rebuild --old "$work/rebuild/Data00/file00000.bin" --dir "$work/rebuild/Data00" --rounds 5 --kept 1
rm -rf "$work/rebuild"
fi

echo
{
  echo "figure|ours|peer|ratio|target"
  sed 's/^ROW|//' "$rows"
} | if command -v column >/dev/null; then column -t -s '|'; else cat; fi
