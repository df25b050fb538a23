#!/usr/bin/env bash
# Renders the application icon (korvane.svg, the same mark as the page's logo) into the PNG
# sizes that desktops look up in the hicolor theme. The PNGs are committed; run this again
# after changing the SVG. Needs rsvg-convert (Debian package librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")"
for size in 16 22 24 32 48 64 128 256; do
  rsvg-convert --width "$size" --height "$size" --format png korvane.svg -o "korvane-$size.png"
done
