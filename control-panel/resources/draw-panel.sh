#!/usr/bin/env bash
# Draws the control panel's artwork, olmarmacfinal.png: a 396 x 257 RGB PNG
# without alpha. The two captions sit directly above the selection boxes
# (which the panel places at x 72 and x 250, y 95): their glyphs fill rows
# 84 to 93 and begin at columns 75 and 251, so each caption is rendered on
# its own, trimmed to its ink and placed by its top-left corner.
# Needs ImageMagick and the DejaVu fonts. Usage: draw-panel.sh [output.png]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/olmarmacfinal.png}
fonts=/usr/share/fonts/truetype/dejavu
sans=$fonts/DejaVuSans.ttf
bold=$fonts/DejaVuSans-Bold.ttf
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

slate_top='#39424f'
slate_bottom='#20262e'
frame_fill='#2c343f'
frame_line='#66768a'
accent='#e9a43a'
caption='#e4e9ef'
muted='#9aa7b6'

# One caption, cut to its ink. Both begin with the top of their tallest
# letter ('l') in row 84, so their baselines agree; the descender of the
# 'p' of "Sample" reaches row 93, the last of the ten caption rows.
caption() {
  convert -background none -fill "$caption" -font "$bold" -pointsize 10.5 \
    label:"$1" -trim +repage "$work/$2.png"
  local h
  h=$(identify -format '%h' "$work/$2.png")
  if [ "$h" != "$3" ]; then
    echo "draw-panel.sh: caption '$1' is $h rows high, not $3" >&2
    exit 1
  fi
}
caption 'Sample Rate:' rate 10
caption 'Clock Source:' clock 8

convert -size 396x257 "gradient:$slate_top-$slate_bottom" \
  \( -size 396x1 xc:'#56616f' \) -geometry +0+0 -composite \
  -fill "$frame_fill" -stroke "$frame_line" -strokewidth 1 \
  -draw 'roundrectangle 14,66 381,150 5,5' \
  -stroke none -fill "$frame_line" -draw 'rectangle 197,80 197,122' \
  -fill none -stroke "$accent" -strokewidth 2.2 -draw 'circle 30,30 30,16' \
  -stroke none -fill "$accent" \
  -draw 'roundrectangle 23,27 25,35 1,1' \
  -draw 'roundrectangle 28,21 31,39 1,1' \
  -draw 'roundrectangle 34,25 36,35 1,1' \
  -fill '#f2f4f7' -font "$bold" -pointsize 21 -kerning 3 -annotate +52+38 'OLMAR' \
  -fill "$muted" -font "$sans" -pointsize 9.5 -kerning 0 \
  -annotate +53+53 'FireWire audio interface  ·  R-BUS  ·  MIDI' \
  -fill "$muted" -font "$sans" -pointsize 9 \
  -annotate +28+140 'Each choice goes to the unit at once.' \
  -fill '#48535f' -draw 'rectangle 14,214 381,214' \
  -fill "$muted" -font "$sans" -pointsize 9 -annotate +15+240 'Olmar Control 1.0' \
  -fill "$accent" -draw 'polygon 262,242 278,224 284,232' \
  -fill '#c9d1db' -draw 'polygon 273,242 289,224 295,232' \
  -fill '#d5dce5' -font "$bold" -pointsize 11 -kerning 2 -annotate +300+239 'KESTRANE' \
  "$work/rate.png" -geometry +75+84 -composite \
  "$work/clock.png" -geometry +251+84 -composite \
  -alpha off -strip -depth 8 -define png:color-type=2 "$out"
echo "$out"
