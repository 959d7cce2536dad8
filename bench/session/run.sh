#!/usr/bin/env bash
# Runs the session record's benchmarks, under a private session bus when none
# is running, and prints the comparisons with the bare statements last.
#   run.sh [build folder] [benchmark options...]   (default: build)
set -euo pipefail
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec dbus-run-session -- bash "$0" "$@"
fi
build="${1:-build}"
shift || true
"$build/bench/session/bench_session" "$@"
