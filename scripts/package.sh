#!/usr/bin/env bash
# Builds the Debian package (Release, without tests: the tool and veltrana-cli with their man pages, the shell
# completions, the changelog and the D2XX layer) and prints its path; with --qt6 against Qt 6, in its own build
# folder.
# Install it with: sudo apt install ./build-package/veltrana-configtool_<version>_<arch>.deb
#             (Qt 6: ./build-package-qt6/veltrana-configtool_<version>_<arch>.deb)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
qt=5
case "${1:-}" in
"") ;;
--qt6) qt=6 ;;
*)
    echo "usage: package.sh [--qt6]" >&2
    exit 2
    ;;
esac
if [ "$qt" = 6 ]; then
    build=${PACKAGE_BUILD_DIR:-$root/build-package-qt6}
else
    build=${PACKAGE_BUILD_DIR:-$root/build-package}
fi
bash "$root/scripts/deps.sh" --qt "$qt"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DVELTRANA_QT="$qt" >/dev/null
cmake --build "$build" -j "$(nproc)" --target veltrana-configtool veltrana-cli veltrana-cli-manpage \
    veltrana-cli-completions veltrana-package-docs ftd2xx
cpack --config "$build/CPackConfig.cmake" -B "$build" >/dev/null
ls "$build"/veltrana-configtool_*.deb
