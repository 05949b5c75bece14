#!/usr/bin/env bash
# Builds and runs the exchange latency benchmark (simulated device on a fake adapter, line-setting spy
# preloaded). Usage: scripts/bench.sh [exchanges]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j 2 --target bench_exchange linespy
runtime=$(mktemp -d)
trap 'rm -rf "$runtime"' EXIT
QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$runtime" VELTRANA_LINESPY_LOG="$runtime/linespy.log" \
    LD_PRELOAD="$build/bin/liblinespy.so" umockdev-wrapper "$build/bin/bench_exchange" "${1:-500}"
