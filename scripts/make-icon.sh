#!/usr/bin/env bash
# Draws the executable's icon, src/shell/windows/launcher.ico, from the page's
# emblem src/ui/images/logo.svg: each size (16 to 256 pixels) rendered by
# Chromium from the vector drawing on a transparent background, so that the
# small sizes stay sharp, then packed as PNG frames into one .ico file.
# Run by hand when the emblem changes (needs chromium and python3); the build
# uses the checked-in file.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
browser=$(command -v chromium || command -v chromium-browser || true)
[ -n "$browser" ] || { echo "make-icon.sh needs chromium" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp src/ui/images/logo.svg "$work/logo.svg"
sizes=(16 20 24 32 40 48 64 256)
for size in "${sizes[@]}"; do
  cat >"$work/$size.html" <<HTML
<!doctype html><html><body style="margin:0;background:transparent">
<img src="logo.svg" style="display:block;width:${size}px;height:${size}px"></body></html>
HTML
  "$browser" --headless --no-sandbox --disable-gpu --hide-scrollbars --force-device-scale-factor=1 \
    --default-background-color=00000000 --window-size="$size,$size" \
    --screenshot="$work/$size.png" "file://$work/$size.html" >/dev/null 2>&1
  [ -s "$work/$size.png" ] || { echo "chromium drew no $size px image" >&2; exit 1; }
done
python3 - "$root/src/shell/windows/launcher.ico" "$work" "${sizes[@]}" <<'PY'
# An .ico file: a 6-byte header, one 16-byte entry per image, then the
# images; Windows Vista and later read PNG images in it directly.
import struct, sys
out, work, sizes = sys.argv[1], sys.argv[2], [int(s) for s in sys.argv[3:]]
images = [open(f"{work}/{s}.png", "rb").read() for s in sizes]
for size, png in zip(sizes, images):
    width, height = struct.unpack(">II", png[16:24])
    if png[:8] != b"\x89PNG\r\n\x1a\n" or (width, height) != (size, size) or png[25] != 6:
        sys.exit(f"the {size} px image is not a {size}x{size} RGBA PNG")
offset = 6 + 16 * len(images)
entries = b""
for size, png in zip(sizes, images):
    side = 0 if size >= 256 else size  # 0 stands for 256
    entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(png), offset)
    offset += len(png)
with open(out, "wb") as f:
    f.write(struct.pack("<HHH", 0, 1, len(images)) + entries + b"".join(images))
print(f"{out}: {len(images)} images, {offset} bytes")
PY
