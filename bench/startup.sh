#!/usr/bin/env bash
# Start-up benchmark: process start to main window painted, and peak memory, offscreen.
# Usage: bench/startup.sh [runs]   (default 20). Prints every run and the medians.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
runs=${1:-20}
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j 2 --target startup_probe >/dev/null
runtime=$(mktemp -d)
trap 'rm -rf "$runtime"' EXIT

times=()
peaks=()
for ((i = 1; i <= runs; i++)); do
    started=$(date +%s%N)
    out=$(QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$runtime" "$build/bin/startup_probe" 2>/dev/null)
    shown=$(sed -n 's/^shown_ns //p' <<<"$out")
    peak=$(sed -n 's/^peak_kib //p' <<<"$out")
    ms=$(awk -v a="$started" -v b="$shown" 'BEGIN { printf "%.1f", (b - a) / 1e6 }')
    echo "run $i: ${ms} ms, peak ${peak} KiB"
    times+=("$ms")
    peaks+=("$peak")
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo "median start-up: $(median "${times[@]}") ms, median peak memory: $(median "${peaks[@]}") KiB over $runs runs"
