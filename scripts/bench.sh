#!/usr/bin/env bash
# Builds and runs a benchmark against the simulator on a fake adapter, with the line-setting spy preloaded in
# front of umockdev's library (umockdev-wrapper would put its own first and hide the ioctls from the spy).
# Usage: scripts/bench.sh exchange [exchanges]   latency of sendCommand after the reply's last byte (default 500)
#        scripts/bench.sh firmware [--wire]      firmware transfer vs a minimal client (and vs wire time),
#                                                each with and without the adapter's low-latency mode
#        scripts/bench.sh readout [readouts]     the window's readout of a W device, with and without it
#        scripts/bench.sh cli [rounds]            veltrana-cli on several devices at once vs one (flash 8, read 8)
#        scripts/bench.sh monitor [devices] [seconds] [first tty]   CPU and memory of one monitor per device
#        scripts/bench.sh live [seconds]         the live view with a day of history: redraw, memory, CPU
# The firmware and readout benchmarks hold the device's bytes as an FTDI chip's latency timer does.
# (The start-up benchmark is bench/startup.sh.) Each run has a serial lock folder of its own, so it can run
# beside the tests; run it alone all the same when the figures matter.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
what=${1:-exchange}
shift || true
case "$what" in
exchange) target=bench_exchange args=("${1:-500}") ;;
firmware) target=bench_fwtransfer args=("$@") ;;
readout) target=bench_readout args=("${1:-3}") ;;
cli) target=bench_cli args=("$@") ;;
monitor) target=bench_monitor args=("$@") ;;
live) target=bench_liveview args=("${1:-30}") ;;
*)
    echo "usage: $0 exchange [exchanges] | firmware [--wire] | readout [readouts] | cli [rounds] | monitor [devices] [seconds] [first tty] | live [seconds]" >&2
    exit 2
    ;;
esac
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j 2 --target "$target" linespy ftd2xx
runtime=$(mktemp -d)
trap 'rm -rf "$runtime"' EXIT
QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$runtime" VELTRANA_LINESPY_LOG="$runtime/linespy.log" \
    VELTRANA_PRELOAD="$build/bin/liblinespy.so:libumockdev-preload.so.0" \
    "$root/scripts/private-locks.sh" "$build/bin/$target" "${args[@]}"
