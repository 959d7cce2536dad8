#!/usr/bin/env bash
# Times the two model-folder searches against GNU find doing the equivalent
# walk, on the same generated tree, warm cache, best of N runs each.
#   compare-find.sh [path to model_folders_bench]   (default: build/bench/folders/model_folders_bench)
#   RUNS   runs per measurement (default 10)
# The last line is the ratio ours/find of the folder search for one variant.
set -euo pipefail
bench="${1:-build/bench/folders/model_folders_bench}"
runs="${RUNS:-10}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
tree="$work/Models"

# Best of the repetitions, in milliseconds; the first run also generates the tree.
ours() {
  TAVELO_FOLDERS_BENCH_TREE="$tree" "$bench" --benchmark_filter="^$1\$" --benchmark_repetitions="$runs" \
    --benchmark_min_time=0.2 --benchmark_format=csv 2>/dev/null |
    awk -F, -v name="\"$1\"" '$1 == name && $5 == "ms" { if (best == "" || $3 < best) best = $3 } END { print best }'
}

# Best wall time of `find` over the tree, in milliseconds, after one warming run.
gnu_find() {
  find "$tree" "$@" >/dev/null
  local best="" start end elapsed
  for _ in $(seq "$runs"); do
    start=$(date +%s%N)
    find "$tree" "$@" >/dev/null
    end=$(date +%s%N)
    elapsed=$(( (end - start) / 1000 ))
    if [ -z "$best" ] || [ "$elapsed" -lt "$best" ]; then best=$elapsed; fi
  done
  awk -v us="$best" 'BEGIN { printf "%.3f\n", us / 1000 }'
}

ours_variant=$(ours BM_FindModelFolder)
entries=$(cat "$tree/.generated")
find_variant=$(gnu_find -name '.*' -prune -o -type d -name '*whisper-tiny.en*' -print)
ours_existing=$(ours BM_FindExistingModelFolder)
find_existing=$(gnu_find -name '.*' -prune -o -type d -name '*.mlmodelc' -print)

echo "tree: $entries entries below $tree (hidden ones not counted), best of $runs"
printf 'findModelFolder          %9.3f ms   find -type d -name *whisper-NEEDLE*  %9.3f ms   ratio %.2f\n' \
  "$ours_variant" "$find_variant" "$(awk -v a="$ours_variant" -v b="$find_variant" 'BEGIN { print a / b }')"
printf 'findExistingModelFolder  %9.3f ms   find -type d -name *.mlmodelc        %9.3f ms   ratio %.2f\n' \
  "$ours_existing" "$find_existing" "$(awk -v a="$ours_existing" -v b="$find_existing" 'BEGIN { print a / b }')"
awk -v a="$ours_variant" -v b="$find_variant" 'BEGIN { printf "ratio ours/find: %.2f\n", a / b }'
