#!/usr/bin/env bash
# Renders the accent picker off screen into docs/accent-picker.png, the picture
# the README shows and the picker tests compare their own drawing with.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build="${TAVELO_BUILD_DIR:-build}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVELO_UI=ON >/dev/null
cmake --build "$build" --parallel --target render_picker_picture
mkdir -p docs
"$build/tests/theme/render_picker_picture" docs/accent-picker.png
