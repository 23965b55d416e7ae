#!/usr/bin/env bash
# build.sh release|asan|tsan|armhf|fuzz [extra cmake options...]: configures build/<kind> (once) and builds it.
# The sample and the tests share build/release, so both use the same flags.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kind=$1; shift
targets=()
jobs=${ZV_JOBS:-$(nproc)}
case "$kind" in
  # No debug info in the release build: it is the larger part of compiling the test suites.
  release) opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG"
                 "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" -DZV_WERROR=ON) ;;
  # -O1 keeps the sanitizer run fast; asserts stay on; line tables are enough for reports.
  asan) opts=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1"
              -DZV_SANITIZE=ON -DZV_WERROR=ON) ;;
  # Only the suites marked TSAN in their CMakeLists (target tsan_tests) are built.
  tsan) opts=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1"
              -DZV_TSAN=ON -DZV_WERROR=ON)
        targets=(--target tsan_tests) ;;
  # The camera's CPU, cross-built with release flags; tests run under qemu-arm.
  # Without the factory tool, whose libcurl and OpenSSL have no armhf packages here.
  armhf) opts=(-DCMAKE_TOOLCHAIN_FILE="$top/cmake/arm-linux-gnueabihf.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo
               "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG"
               -DZV_WERROR=ON -DZV_BUILD_MINTARO=OFF) ;;
  # The libFuzzer targets (clang), with everything they link instrumented and
  # asserts on; only they and the seed writer are built.
  fuzz) opts=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug
              "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1"
              -DZV_BUILD_FUZZ=ON -DZV_BUILD_TESTS=OFF -DZV_WERROR=ON)
        targets=(--target fuzz_targets) ;;
  *) echo "usage: build.sh release|asan|tsan|armhf|fuzz [cmake options...]" >&2; exit 2 ;;
esac
# ZV_TARGETS="a b": build only these targets (the sample builds what it runs).
for t in ${ZV_TARGETS:-}; do targets+=(--target "$t"); done
cmake -S "$top" -B "$top/build/$kind" -G Ninja "${opts[@]}" "$@" >/dev/null
cmake --build "$top/build/$kind" -j "$jobs" "${targets[@]}"
