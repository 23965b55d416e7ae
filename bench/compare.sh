#!/bin/bash
# Side-by-side speed of this tree against an earlier commit: both built the
# same way, run in alternating rounds on one pinned core, so that the load of
# the machine falls on both alike. Prints each round's medians and, per
# benchmark, the ratio of this tree's median of medians to the base's.
#
#   bash bench/compare.sh BASE [FILTER] [ROUNDS] [PROGRAM]
#
# BASE: a commit (137bf6a); FILTER: a --benchmark_filter regex (default: the
# O-Net and MobileFaceNet forwards on the best instruction set); ROUNDS:
# default 6; PROGRAM: the benchmark program below bench/ (default
# ncnn/ncnn_networks_bench). ZV_BENCH_REPS sets the repetitions a side runs
# each round (default 5; fewer makes rounds shorter, so drift cancels better
# in the per-round ratios). ZV_BENCH_CORE pins another core (default: the
# least busy one over a second, chosen again each round).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
base=${1:?usage: compare.sh BASE [FILTER] [ROUNDS] [PROGRAM]}
filter=${2:-'forward/(onet/48x48|mobilefacenet/112x112)/fast$'}
rounds=${3:-6}
program=${4:-ncnn/ncnn_networks_bench}
jobs=${ZV_JOBS:-$(nproc)}

sha=$(git -C "$top" rev-parse --short "$base")
base_dir="$top/build/compare-$sha"
cfg=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG"
     "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" -DZV_BUILD_BENCH=ON -DZV_BUILD_MINTARO=OFF)
if [ ! -d "$base_dir/src" ]; then
  mkdir -p "$base_dir/src"
  git -C "$top" archive "$sha" | tar -x -C "$base_dir/src"
fi
target=$(basename "$program")
cmake -S "$base_dir/src" -B "$base_dir/build" "${cfg[@]}" >/dev/null
cmake --build "$base_dir/build" -j "$jobs" --target "$target" >/dev/null
cmake -S "$top" -B "$top/build/compare-head" "${cfg[@]}" >/dev/null
cmake --build "$top/build/compare-head" -j "$jobs" --target "$target" >/dev/null

# The least busy core over one second.
idle_core() {
  local a b
  a=$(grep '^cpu[0-9]' /proc/stat); sleep 1; b=$(grep '^cpu[0-9]' /proc/stat)
  paste <(echo "$a") <(echo "$b") | awk '{
      n = (NF - 2) / 2; t1 = 0; t2 = 0
      for (i = 2; i <= n + 1; i++) t1 += $i
      for (i = n + 3; i <= NF; i++) t2 += $i
      busy = 1 - (($(n + 6) + $(n + 7)) - ($5 + $6)) / (t2 - t1)
      if (best == "" || busy < low) { best = substr($1, 4); low = busy }
    } END { print best }'
}

results=$(mktemp)
trap 'rm -f "$results"' EXIT
for ((r = 1; r <= rounds; r++)); do
  core=${ZV_BENCH_CORE:-$(idle_core)}
  echo "round $r on core $core (load $(cut -d' ' -f1 /proc/loadavg))"
  # Alternate which side goes first.
  sides=(base head); [ $((r % 2)) -eq 0 ] && sides=(head base)
  for side in "${sides[@]}"; do
    dir=$base_dir/build; [ "$side" = head ] && dir=$top/build/compare-head
    taskset -c "$core" "$dir/bench/$program" --benchmark_filter="$filter" --benchmark_repetitions="${ZV_BENCH_REPS:-5}" \
        --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
      awk -F, -v side="$side" -v r="$r" '$1 ~ /_median"?$/ {
          name = $1; gsub(/"/, "", name); sub(/_median$/, "", name)
          t = $4; if ($5 ~ /ns/) t /= 1000; else if ($5 ~ /ms/) t *= 1000
          printf "%s %s %s %.1f\n", side, r, name, t }' | tee -a "$results"
  done
done
echo "ratio = this tree / $sha (thread CPU time, us): the median of each side's round medians, and the"
echo "median of the per-round ratios, whose two sides ran seconds apart (the machine's drift cancels)"
python3 - "$results" <<'EOF'
import collections, statistics, sys
t = collections.defaultdict(lambda: collections.defaultdict(dict))
for line in open(sys.argv[1]):
    side, r, name, us = line.split()
    t[name][side][r] = float(us)
for name, s in t.items():
    if s['base'] and s['head']:
        b, h = statistics.median(s['base'].values()), statistics.median(s['head'].values())
        pairs = sorted(s['head'][r] / s['base'][r] for r in s['head'] if r in s['base'])
        print(f"{name}: base {b:.1f}  head {h:.1f}  ratio {h / b:.3f}  per-round {statistics.median(pairs):.3f}"
              f" ({pairs[0]:.2f}-{pairs[-1]:.2f}, middle half {pairs[len(pairs) // 4]:.2f}-{pairs[(3 * len(pairs)) // 4]:.2f})")
EOF
