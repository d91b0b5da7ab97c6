#!/usr/bin/env bash
# Renders the station's icons from icon.svg (needs rsvg-convert from
# librsvg2-bin, ImageMagick's convert and python3). The outputs are committed:
# the build only reads them. Run it again after changing icon.svg.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ui_public="$here/../../../ui/public"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

for size in 16 32 48 128 256 512; do
  rsvg-convert -w "$size" -h "$size" "$here/icon.svg" -o "$tmp/$size.png"
done
# Plain RGBA PNGs without time stamps, so a new rendering of the same drawing gives the same bytes.
strip_png() { convert "$1" -define png:exclude-chunks=date,time -define png:color-type=6 "PNG32:$2"; }
strip_png "$tmp/32.png" "$here/32x32.png"
strip_png "$tmp/128.png" "$here/128x128.png"
strip_png "$tmp/256.png" "$here/128x128@2x.png"
convert "$tmp/16.png" "$tmp/32.png" "$tmp/48.png" "$tmp/256.png" "$here/icon.ico"
/usr/bin/python3 - "$here/icon.icns" "$tmp/128.png" "$tmp/256.png" "$tmp/512.png" <<'PY'
import struct, sys
# Apple icon container: "icns", total length, then (type, length, PNG data) entries.
out, *pngs = sys.argv[1:]
entries = b""
for kind, path in zip((b"ic07", b"ic08", b"ic09"), pngs):
    data = open(path, "rb").read()
    entries += kind + struct.pack(">I", 8 + len(data)) + data
open(out, "wb").write(b"icns" + struct.pack(">I", 8 + len(entries)) + entries)
PY
# The 512 x 512 application icon the UI shows.
convert "$tmp/512.png" -define webp:lossless=true "$ui_public/maelo.webp"
