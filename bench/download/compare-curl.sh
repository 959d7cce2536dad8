#!/usr/bin/env bash
# Builds the download benchmark and runs it: a ~210 MB variant fetched by the
# library's hub downloader and by the curl command from the same loopback hub,
# in alternating rounds. The last line is the throughput ratio ours/curl.
#   TAVELO_BUILD_DIR  build folder (default: build)
#   TAVELO_BENCH_DIR  folder for the generated variant and the downloads (default: the temporary folder)
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${TAVELO_BUILD_DIR:-build}"
command -v curl >/dev/null || { echo "compare-curl.sh needs the curl command" >&2; exit 1; }
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVELO_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target bench_download
exec "$build/bench/download/bench_download" "$@"
