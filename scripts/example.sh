#!/usr/bin/env bash
# Builds the library and runs the example program on the bundled sample.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build="${TAVELO_BUILD_DIR:-build-example}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAVELO_BUILD_TESTS=OFF -DTAVELO_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --parallel --target tavelo-example
"$build/examples/tavelo-example" examples/sample
