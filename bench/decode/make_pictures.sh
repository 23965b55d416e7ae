#!/usr/bin/env bash
# make_pictures.sh <dir>: writes the large photographs decode_bench reads into <dir>
# (decode_bench reads every *.jpg of <its build folder>/bench_pictures). The photographs come from
# Debian's mate-backgrounds (GPL-2+, an elephant photograph in two sizes); the package is
# downloaded, not installed. Needs jpegtran, cjpeg, djpeg (libjpeg-turbo-progs) and
# pamcut, pnmscale (netpbm).
set -euo pipefail
out=${1:?usage: make_pictures.sh <dir>}
mkdir -p "$out"
cd "$out"
mkdir -p sources # the photographs as packaged (the larger one is over imread's size limit)
if [ ! -f sources/elephants_3840x2160.jpg ] || [ ! -f sources/elephants_5640x3172.jpg ]; then
  work=$(mktemp -d)
  chmod 755 "$work" # apt downloads as its own user
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && apt-get download mate-backgrounds >/dev/null && dpkg-deb -x mate-backgrounds_*.deb tree)
  cp "$work/tree/usr/share/backgrounds/mate/abstract/Elephants_3840x2160.jpg" sources/elephants_3840x2160.jpg
  cp "$work/tree/usr/share/backgrounds/mate/abstract/Elephants_5640x3172.jpg" sources/elephants_5640x3172.jpg
fi
# 3840x2160 4:2:0: progressive as the encoder's default script writes it, and baseline.
jpegtran -copy none -progressive sources/elephants_3840x2160.jpg >photo_3840x2160_progressive.jpg
jpegtran -copy none -optimize sources/elephants_3840x2160.jpg >photo_3840x2160_baseline.jpg
# 4096x4096: the larger photograph's middle square scaled up, progressive with a
# restart marker every 64 MCUs.
djpeg -ppm sources/elephants_5640x3172.jpg | pamcut -left 1234 -width 3172 | pnmscale -width 4096 -height 4096 \
  | cjpeg -quality 90 -progressive -restart 64B >photo_4096x4096_progressive_restart.jpg
# The same square in grey: what a real picture of one component costs.
djpeg -ppm sources/elephants_5640x3172.jpg | pamcut -left 1234 -width 3172 | pnmscale -width 4096 -height 4096 \
  | cjpeg -quality 90 -grayscale -progressive >photo_4096x4096_grey_progressive.jpg
