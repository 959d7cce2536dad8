#!/usr/bin/env bash
# Builds the library and runs the example program on the bundled sample.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# The session record's section passes a command between two processes on the
# session bus; a fresh machine has none running.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec dbus-run-session -- bash "$0" "$@"
fi

build="${TAVELO_BUILD_DIR:-build-example}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAVELO_BUILD_TESTS=OFF -DTAVELO_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --parallel --target tavelo-example
"$build/examples/tavelo-example" examples/sample
