#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
#   TAVELO_FUZZ_SECONDS  seconds per target (default: 60)
set -euo pipefail
cd "$(dirname "$0")/.."

build="${TAVELO_FUZZ_BUILD_DIR:-build-fuzz}"
seconds="${TAVELO_FUZZ_SECONDS:-60}"

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVELO_WERROR=ON \
  -DTAVELO_BUILD_FUZZERS=ON -DTAVELO_UI=OFF -DTAVELO_BUILD_TESTS=OFF -DTAVELO_BUILD_BENCHMARKS=OFF -DTAVELO_BUILD_EXAMPLES=OFF \
  -DTAVELO_SANITIZE=address,undefined
cmake --build "$build" --parallel

shopt -s nullglob
targets=("$build"/fuzz/fuzz_*)
for target in "${targets[@]}"; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus="$build/corpus-$name"
  mkdir -p "$corpus"
  echo "== $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$corpus"
done
