#!/usr/bin/env bash
# Regenerates app_icon.ico, the product icon: a white "V" with a small orbit dot
# on a rounded teal-to-indigo square, in the seven sizes Windows asks for
# (16, 24, 32, 48, 64, 128 and 256 pixels), 32 bits per pixel with alpha.
# Needs ImageMagick's `convert`; the .ico is committed, so builds never run this.
#
#   runner/resources/make_icon.sh        writes runner/resources/app_icon.ico
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The master picture at 256 pixels; the smaller sizes are scaled from it.
convert -size 256x256 xc:none \
  \( -size 256x256 gradient:'#14b8a6-#4338ca' \) \
  \( -size 256x256 xc:none -fill white -draw 'roundrectangle 8,8 247,247 48,48' \) \
  -delete 0 -compose DstIn -composite \
  -fill white -draw 'polygon 58,62 94,62 128,150 162,62 198,62 144,200 112,200' \
  -fill '#fbbf24' -draw 'circle 200,62 200,80' \
  "PNG32:$work/master.png"

sizes=(16 24 32 48 64 128 256)
images=()
for s in "${sizes[@]}"; do
  convert "$work/master.png" -filter Lanczos -resize "${s}x${s}" "PNG32:$work/icon-$s.png"
  images+=("$work/icon-$s.png")
done
convert "${images[@]}" "$here/app_icon.ico"
echo "wrote $here/app_icon.ico"
