#!/usr/bin/env bash
# run.sh [build dir]: instruction counts per call of the NEON-covered kernels,
# portable code against the fast path, counted by qemu-arm with the plugin in
# this folder. Counts of one binary on one input are exact and repeatable,
# whatever the machine's load: a regression of a NEON path shows as a rise.
# The build dir (default build/armhf-bench) is configured here for armhf with
# the benchmarks on, and only the driver is built.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
dir=${1:-$top/build/armhf-bench}
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/arm-linux-gnueabihf.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" -DZV_BUILD_MINTARO=OFF -DZV_BUILD_TESTS=OFF \
  -DZV_BUILD_BENCH=ON >/dev/null
cmake --build "$dir" -j "${ZV_JOBS:-$(nproc)}" --target insn_count >/dev/null
plugin=$dir/libqemu_insn_count.so
cc -shared -fPIC -O2 -o "$plugin" "$top/bench/insn_count/qemu_insn_count.c"
driver=$(find "$dir/bench/insn_count" -maxdepth 1 -name insn_count -type f)

count() { # kernel mode repetitions
  qemu-arm -L / -plugin "$plugin" -d plugin "$driver" "$@" 2>&1 | sed -n 's/^guest instructions: //p'
}

printf '%-32s %14s %14s %7s\n' kernel portable neon ratio
for kernel in $(qemu-arm -L / "$driver"); do
  per_call=()
  for mode in portable fast; do
    one=$(count "$kernel" "$mode" 1)
    three=$(count "$kernel" "$mode" 3)
    per_call+=($(((three - one) / 2)))
  done
  printf '%-32s %14d %14d %7s\n' "$kernel" "${per_call[0]}" "${per_call[1]}" \
    "$(awk -v p="${per_call[0]}" -v n="${per_call[1]}" 'BEGIN { printf "%.2f", p / n }')"
done
