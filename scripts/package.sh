#!/usr/bin/env bash
# Builds the Debian package (Release, without tests) and prints its path.
# Install it with: sudo apt install ./build-package/veltrana-configtool_<version>_<arch>.deb
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PACKAGE_BUILD_DIR:-$root/build-package}
bash "$root/scripts/deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target veltrana-configtool ftd2xx
cpack --config "$build/CPackConfig.cmake" -B "$build" >/dev/null
ls "$build"/veltrana-configtool_*.deb
