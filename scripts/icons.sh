#!/usr/bin/env bash
# Renders resources/org.ostrel.scrivet.svg into the PNG sizes kept beside it
# (resources/icons/NxN/org.ostrel.scrivet.png). Run after changing the drawing; needs
# rsvg-convert or ImageMagick's convert.
set -euo pipefail
cd "$(dirname "$0")/../resources"
for size in 16 24 32 48 64 128 256; do
    mkdir -p "icons/${size}x${size}"
    out="icons/${size}x${size}/org.ostrel.scrivet.png"
    if command -v rsvg-convert >/dev/null 2>&1; then
        rsvg-convert -w "$size" -h "$size" org.ostrel.scrivet.svg -o "$out"
    else
        convert -background none org.ostrel.scrivet.svg -resize "${size}x${size}" -strip "PNG32:$out"
    fi
done
