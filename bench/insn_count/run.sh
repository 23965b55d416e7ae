#!/usr/bin/env bash
# run.sh [build dir]: instruction counts per call of the NEON-covered kernels,
# counted by qemu-arm with the plugin in this folder, in three builds: scalar
# (the portable code where the compiler cannot vectorise it: insn_count_scalar),
# portable (as the libraries build it, vectoriser on) and neon (the NEON
# path); README.md says what each is. Counts of one binary on one input are
# exact and repeatable, whatever the machine's load: a regression of a NEON
# path shows as a rise.
# The build dir (default build/armhf-bench) is configured here for armhf with
# the benchmarks on, and only the two drivers are built.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
dir=${1:-$top/build/armhf-bench}
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/arm-linux-gnueabihf.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" -DZV_BUILD_MINTARO=OFF -DZV_BUILD_TESTS=OFF \
  -DZV_BUILD_BENCH=ON >/dev/null
cmake --build "$dir" -j "${ZV_JOBS:-$(nproc)}" --target insn_count --target insn_count_scalar >/dev/null
plugin=$dir/libqemu_insn_count.so
cc -shared -fPIC -O2 -o "$plugin" "$top/bench/insn_count/qemu_insn_count.c"
driver=$dir/bench/insn_count/insn_count
scalar_driver=$dir/bench/insn_count/insn_count_scalar

count() { # driver kernel mode repetitions
  qemu-arm -L / -plugin "$plugin" -d plugin "$@" 2>&1 | sed -n 's/^guest instructions: //p'
}

per_call() { # driver kernel mode
  local one three
  one=$(count "$@" 1)
  three=$(count "$@" 3)
  echo $(((three - one) / 2))
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

printf '%-32s %14s %14s %14s %12s %14s\n' kernel scalar portable neon scalar/neon portable/neon
for kernel in $(qemu-arm -L / "$driver"); do
  scalar=$(per_call "$scalar_driver" "$kernel" portable)
  portable=$(per_call "$driver" "$kernel" portable)
  neon=$(per_call "$driver" "$kernel" fast)
  printf '%-32s %14d %14d %14d %12s %14s\n' "$kernel" "$scalar" "$portable" "$neon" "$(ratio "$scalar" "$neon")" \
    "$(ratio "$portable" "$neon")"
done
