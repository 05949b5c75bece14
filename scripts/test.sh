#!/usr/bin/env bash
# Builds everything and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/build.sh"
# The device simulations are mostly waiting on designed time-outs, so more jobs than cores pay off.
ctest --test-dir "$build" --output-on-failure -j 4
