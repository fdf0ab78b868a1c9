#!/usr/bin/env bash
# Rasterizes the page's images from their SVG sources (needs rsvg-convert, from librsvg2-bin).
# The PNGs are committed; run this after changing an SVG.
set -euo pipefail
cd "$(dirname "$0")"
rsvg-convert -w 256 -h 256 logo.svg -o ../logo.png
rsvg-convert -w 250 -h 80 wordmark.svg -o ../wordmark.png
rsvg-convert -w 250 -h 80 wordmark-white.svg -o ../wordmark-white.png
