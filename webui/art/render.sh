#!/usr/bin/env bash
# Rasterizes the page's images and the app's icons from their SVG sources (needs rsvg-convert, from librsvg2-bin).
# The PNGs are committed; run this after changing an SVG.
set -euo pipefail
cd "$(dirname "$0")"
rsvg-convert -w 256 -h 256 logo.svg -o ../logo.png
rsvg-convert -w 250 -h 80 wordmark.svg -o ../wordmark.png
rsvg-convert -w 250 -h 80 wordmark-white.svg -o ../wordmark-white.png
# The app's icon in the sizes of the icon theme, installed by `make install`.
for size in 16 24 32 48 64 128 256 512; do
  dir=../../data/icons/hicolor/${size}x${size}/apps
  mkdir -p "$dir"
  rsvg-convert -w "$size" -h "$size" logo.svg -o "$dir/app.orvella.pylon.png"
done
mkdir -p ../../data/icons/hicolor/scalable/apps
cp logo.svg ../../data/icons/hicolor/scalable/apps/app.orvella.pylon.svg
