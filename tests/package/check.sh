#!/bin/sh
# Installs a build the way a distribution package is made, staged under
# DESTDIR for a prefix that does not exist here, and uses the staged tree
# from where it lies, as a host would use a moved install:
#   - no installed file names the staging folder;
#   - find_package(ZylVision COMPONENTS ...) gives the asked targets, refuses
#     an unknown required component with a message and lets an unknown
#     optional one go;
#   - the small host, built once through the CMake package with components
#     and once through pkg-config, runs against the staged libraries.
# usage: tests/package/check.sh <build dir> <work dir>   (from the source tree)
set -eu

if [ $# -ne 2 ]; then
    echo "usage: $0 <build dir> <work dir>" >&2
    exit 2
fi
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
work=$(realpath -m "$2")
# The libraries keep model paths in fixed buffers of about 100 characters:
# a short staging folder keeps the staged model paths inside them.
prefix=/opt/zv
stage=$(mktemp -d /tmp/zvXXXX)
trap 'rm -rf "$stage"' EXIT
root=$stage$prefix
picture=$src/samples/data/grace_hopper.jpg

rm -rf "$work"
mkdir -p "$work"
DESTDIR=$stage cmake --install "$build" --prefix "$prefix" >"$work/install.log"

echo "-- staged install: no file names the staging folder"
if grep -rl --binary-files=text -F "$stage" "$stage" >"$work/staged-paths.txt"; then
    echo "FAIL: installed files that name $stage:"
    cat "$work/staged-paths.txt"
    exit 1
fi

echo "-- find_package components"
mkdir -p "$work/components"
cat >"$work/components/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(components LANGUAGES CXX)
find_package(ZylVision REQUIRED COMPONENTS ${ASK} OPTIONAL_COMPONENTS ${MAYBE})
foreach(comp IN LISTS ASK)
  if(NOT TARGET ZylVision::${comp} OR NOT ZylVision_${comp}_FOUND)
    message(FATAL_ERROR "component ${comp} asked for, target or _FOUND missing")
  endif()
endforeach()
foreach(comp IN LISTS MAYBE)
  message(STATUS "optional ${comp}: ${ZylVision_${comp}_FOUND}")
endforeach()
CMAKE
# args: expected outcome (ok|refused), text the output must hold, cmake -D arguments
ask() {
    want=$1
    text=$2
    shift 2
    rm -rf "$work/components/build"
    if cmake -S "$work/components" -B "$work/components/build" -DCMAKE_PREFIX_PATH="$root" "$@" \
        >"$work/components.log" 2>&1; then got=ok; else got=refused; fi
    if [ "$got" != "$want" ] || ! grep -q -F "$text" "$work/components.log"; then
        echo "FAIL: find_package with $* gave $got (wanted $want with \"$text\"):"
        cat "$work/components.log"
        exit 1
    fi
    echo "ok: $* -> $got"
}
ask ok "Configuring done" "-DASK=Visage"
ask ok "Configuring done" "-DASK=Visage;Likeness;Watchpost;mpp;zylnnie"
ask ok "optional Bogus: FALSE" "-DASK=Watchpost" "-DMAYBE=Bogus"
ask refused "ZylVision has no component Bogus" "-DASK=Visage;Bogus"

run_host() {
    if ! "$1" "$root/share/zylvision/models" "$picture" >"$1.log" 2>&1; then
        echo "FAIL: $1 against the staged tree:"
        grep -E "^(FAIL|ok  )" "$1.log" || cat "$1.log"
        exit 1
    fi
    tail -n 1 "$1.log"
}

echo "-- host built with find_package(ZylVision COMPONENTS ...)"
cmake -S "$src/samples/host_min" -B "$work/host_min" -DCMAKE_PREFIX_PATH="$root" >"$work/host_min.log"
cmake --build "$work/host_min" >>"$work/host_min.log"
run_host "$work/host_min/host_min"

echo "-- host built with pkg-config"
flags=$(PKG_CONFIG_PATH="$root/lib/pkgconfig" pkg-config --cflags --libs zylvision-visage zylvision-likeness \
    zylvision-watchpost zylvision-platform)
c++ -std=c++17 -Wall -Wextra -Werror "$src/samples/host_min/host_min.cpp" $flags -o "$work/host_min_pc"
run_host "$work/host_min_pc"
echo "package checks passed"
