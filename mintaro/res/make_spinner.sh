#!/usr/bin/env bash
# Regenerates spinner.gif (the busy picture, resource 129): eight dots on a
# ring, the dark one going round, 100 ms per frame. Needs ImageMagick.
set -euo pipefail
cd "$(dirname "$0")"
frames=()
for step in 0 1 2 3 4 5 6 7; do
  args=()
  for dot in 0 1 2 3 4 5 6 7; do
    age=$(( (step - dot + 8) % 8 ))
    grey=$(( 60 + age * 24 ))
    x=$(awk -v d="$dot" 'BEGIN { printf "%.1f", 12 + 8 * cos(d * 3.14159265 / 4) }')
    y=$(awk -v d="$dot" 'BEGIN { printf "%.1f", 12 + 8 * sin(d * 3.14159265 / 4) }')
    args+=(-fill "rgb($grey,$grey,$grey)" -draw "circle $x,$y $(awk -v x="$x" 'BEGIN { printf "%.1f", x + 2.2 }'),$y")
  done
  f=$(mktemp --suffix=.png)
  /usr/bin/convert -size 24x24 xc:"rgb(240,240,240)" "${args[@]}" "$f"
  frames+=("$f")
done
/usr/bin/convert -delay 10 -loop 0 "${frames[@]}" spinner.gif
rm -f "${frames[@]}"
