#!/usr/bin/env bash
# Times publish-client against sha256sum over the same client; see README.md.
#
#   bench/publish_bench.sh [BUILD_DIR] [ROUNDS]
#
# BUILD_DIR defaults to build/ beside this folder and must hold
# bench/bench_updater and tools/release/kestrova-release. ROUNDS defaults to 5.
# Data goes into a fresh folder under $TMPDIR (else /tmp), about 6.1 GiB at
# the peak (the client and its blobs), removed at the end. Needs find, xargs
# and sha256sum on PATH. Nothing is dropped from the page cache: both sides
# read a client that is in it, as a publisher's freshly built client is.
set -euo pipefail
shopt -s inherit_errexit

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
rounds=${2:-5}
bench=$build/bench/bench_updater
release=$build/tools/release/kestrova-release
for tool in "$bench" "$release"; do
  [[ -x $tool ]] || { echo "missing $tool (build bench_updater and kestrova-release first)" >&2; exit 1; }
done
for program in find xargs sha256sum sync awk; do
  command -v "$program" >/dev/null || { echo "$program is not on PATH" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-bench-publish-XXXXXX")
trap 'rm -rf "$work"' EXIT
client=$work/client
root=$work/root

# About 3 GiB in 4,800 files of four sizes, each part from a fixed seed:
# 4,000 of 64 KiB, 780 of 1 MiB, 16 of 64 MiB and one archive of 1 GiB (and a
# 1 KiB System/L2.exe in each part). The 17 files of 16 MiB or more get a
# chunk index.
echo "== client: 4,000 x 64 KiB, 780 x 1 MiB, 16 x 64 MiB, 1 x 1 GiB (fixed seeds)" >&2
"$bench" gen --dir "$client" --manifest "$work/small.json" --files 4000 --size $((64 << 10)) --folders 40 --seed 11 >&2
"$bench" gen --dir "$client/Textures" --manifest "$work/medium.json" --files 780 --size $((1 << 20)) --folders 10 \
  --seed 12 >&2
"$bench" gen --dir "$client/Maps" --manifest "$work/large.json" --files 16 --size $((64 << 20)) --folders 2 \
  --seed 13 >&2
"$bench" gen --dir "$client/Archives" --manifest "$work/archive.json" --files 1 --size $((1 << 30)) --folders 1 \
  --seed 14 >&2
"$release" keygen --out "$work/keys" >/dev/null
files=$(find "$client" -type f | wc -l)
mib=$(du -sm --apparent-size "$client" | cut -f1)

# publish [OPTION...]: with chunk indexes unless --no-chunk-index is given.
publish() {
  "$release" publish-client --key "$work/keys/release-secret.key" --version bench --source "$client" --out "$root" \
    "$@" >/dev/null
}
sha256sum_tree() { find "$client" -type f -print0 | xargs -0 sha256sum >/dev/null; }

# seconds COMMAND...: runs it after a sync (so that nobody's dirty pages are
# flushed on its time) and prints its wall time in seconds.
seconds() {
  sync
  local start=$EPOCHREALTIME
  "$@"
  local end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# One untimed pass of each puts the whole client in the page cache.
echo "== warm-up" >&2
sha256sum_tree
publish
rm -rf "$root"

fresh_ratios=() again_ratios=() plain_ratios=() fresh_times=() again_times=() plain_times=() peer_times=()
for ((round = 1; round <= rounds; round++)); do
  rm -rf "$root"
  if ((round % 2 == 1)); then
    fresh=$(seconds publish)
    again=$(seconds publish)
    rm -rf "$root"
    plain=$(seconds publish --no-chunk-index)
    peer=$(seconds sha256sum_tree)
  else
    peer=$(seconds sha256sum_tree)
    plain=$(seconds publish --no-chunk-index)
    rm -rf "$root"
    fresh=$(seconds publish)
    again=$(seconds publish)
  fi
  fresh_times+=("$fresh") again_times+=("$again") plain_times+=("$plain") peer_times+=("$peer")
  fresh_ratios+=("$(ratio "$fresh" "$peer")") again_ratios+=("$(ratio "$again" "$peer")")
  plain_ratios+=("$(ratio "$plain" "$peer")")
  echo "round $round: publish into an empty folder ${fresh} s, again (every blob there) ${again} s," \
    "without chunk indexes ${plain} s, sha256sum ${peer} s" >&2
done

echo
{
  echo "figure|ours|peer|ratio (median)|target"
  echo "publish-client, $files files, $mib MiB, empty release folder|$(median "${fresh_times[@]}") s|sha256sum $(median "${peer_times[@]}") s|$(median "${fresh_ratios[@]}")|<= 2.5"
  echo "the same with --no-chunk-index|$(median "${plain_times[@]}") s|sha256sum $(median "${peer_times[@]}") s|$(median "${plain_ratios[@]}")|<= 2"
  echo "publish-client again, every blob already there|$(median "${again_times[@]}") s|sha256sum $(median "${peer_times[@]}") s|$(median "${again_ratios[@]}")|shown only"
} | if command -v column >/dev/null; then column -t -s '|'; else cat; fi
