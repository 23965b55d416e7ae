#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test twice: a normal build
# (the picture tests and the picture fuzz seeds once more under valgrind's
# memcheck), then one with AddressSanitizer and UndefinedBehaviorSanitizer, then the
# threaded suites under ThreadSanitizer, then the fuzz targets (their seed
# inputs and a short search each), then the camera libraries built for
# their ARM target with every test under qemu-arm. Then it
# cross-builds the factory tool for Windows with MinGW-w64 and runs it under
# Wine against simulated cameras.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/deps.sh
jobs=${ZV_JOBS:-$(nproc)}

echo "== build and test (release) =="
bash scripts/build.sh release
ctest --test-dir build/release -LE memcheck --output-on-failure -j "$jobs"

echo "== picture tests and the picture fuzz seeds under valgrind memcheck (no byte nothing wrote) =="
ctest --test-dir build/release -L memcheck --output-on-failure -j "$jobs"

echo "== install, and a small host built against the installed package (not the build tree) =="
rm -rf build/install build/host_min
cmake --install build/release --prefix "$top/build/install" >/dev/null
cmake -S samples/host_min -B build/host_min -G Ninja -DCMAKE_PREFIX_PATH="$top/build/install" >/dev/null
cmake --build build/host_min
./build/host_min/host_min build/install/share/zylvision/models samples/data/grace_hopper.jpg
# The same host through the pkg-config files.
pc_flags=$(PKG_CONFIG_PATH="$top/build/install/lib/pkgconfig" \
  pkg-config --cflags --libs zylvision-visage zylvision-likeness zylvision-watchpost)
c++ -std=c++17 -Wall -Wextra -Werror samples/host_min/host_min.cpp $pc_flags -o build/host_min/host_min_pc
./build/host_min/host_min_pc build/install/share/zylvision/models samples/data/grace_hopper.jpg

echo "== package: staged (DESTDIR) install, find_package components, pkg-config, all from the staged tree =="
bash tests/package/check.sh build/release build/package-check

echo "== build and test (ASan + UBSan) =="
bash scripts/build.sh asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"

echo "== build and test the threaded suites (ThreadSanitizer) =="
bash scripts/build.sh tsan
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan -L tsan --output-on-failure -j "$jobs"

echo "== fuzz targets (clang, libFuzzer): every seed input replayed, then a short search each =="
bash scripts/build.sh fuzz
ZV_FUZZ_SECONDS=${ZV_FUZZ_SECONDS:-10} ctest --test-dir build/fuzz -L fuzz --output-on-failure -j "$jobs"

echo "== cross-build for the camera's ARM CPU (armhf), every camera-library test under qemu-arm =="
bash scripts/build.sh armhf
ctest --test-dir build/armhf --output-on-failure -j "$jobs"

echo "== cross-build of the factory tool's core (MinGW-w64) =="
cmake -S "$top" -B build/mingw -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DZV_WERROR=ON >/dev/null
cmake --build build/mingw --target mintaro_core zv_port -j "$jobs"

echo "== Mintaro under Wine: Windows build, console checks, the whole road against simulated cameras =="
cmake --build build/mingw --target Mintaro lanseek mintaro_console_test mintaro_driver -j "$jobs"
bash tests/wine/run.sh build/mingw build/release build/wine-run
