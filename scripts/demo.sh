#!/usr/bin/env bash
# Builds the project and starts the unmodified tool on a simulated Veltrana (W variant, protocol 1 unless told
# otherwise): a fake FTDI "TALVENOR_GAS" adapter on /dev/ttyUSB0 with the simulated device behind it. The adapter
# holds the device's bytes as an FTDI chip's latency timer does (--latency-model), as on real hardware.
# Usage: scripts/demo.sh [--] [veltrana-sim options, see --help] [-- tool arguments]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

if [ -f "$root/scripts/deps.sh" ]; then
    bash "$root/scripts/deps.sh"
fi
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$(nproc)" --target veltrana-configtool veltrana-sim linespy ftd2xx

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "demo.sh: no display found; the tool's window needs one (or try: xvfb-run -a $0 $*)" >&2
fi

[ "${1:-}" = "--" ] && shift
exec umockdev-wrapper "$build/bin/veltrana-sim" --latency-model "$@"
