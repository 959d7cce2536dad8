#!/usr/bin/env bash
# Builds the library with warnings as errors and runs the whole test suite.
#   TAVELO_BUILD_DIR   build folder (default: build)
#   TAVELO_SANITIZE    sanitizers, e.g. address,undefined or thread
#   TAVELO_TEST_LABEL  run only the tests with this CTest label
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec dbus-run-session -- bash "$0" "$@"
fi

build="${TAVELO_BUILD_DIR:-build}"
sanitize="${TAVELO_SANITIZE:-}"
benches=ON
if [ -n "$sanitize" ]; then benches=OFF; fi

# The Qt layer is always built here: install-deps.sh brings Qt 6.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVELO_WERROR=ON -DTAVELO_UI=ON \
  -DTAVELO_SANITIZE="$sanitize" -DTAVELO_BUILD_BENCHMARKS="$benches"
cmake --build "$build" --parallel

if [[ "$sanitize" == *thread* ]]; then
  export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1} suppressions=$PWD/tests/tsan.supp"
fi

args=(--test-dir "$build" --output-on-failure --parallel "$(nproc)" --no-tests=error)
if [ -n "${TAVELO_TEST_LABEL:-}" ]; then args+=(-L "$TAVELO_TEST_LABEL"); fi
ctest "${args[@]}"
