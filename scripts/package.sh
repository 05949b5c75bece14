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
# Debian's hardening (fortified libc calls, stack protector, read-only relocations bound at start), as its
# packages are built; the optimisation stays the Release build's and the debug information is left out, as the
# package is stripped anyway.
debian_flags() {
    DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1" | tr ' ' '\n' |
        grep -v -e '^-g$' -e '^-O2$' -e '^-ffile-prefix-map=' | tr '\n' ' '
}
cflags="$(debian_flags CPPFLAGS)$(debian_flags CFLAGS)"
cxxflags="$(debian_flags CPPFLAGS)$(debian_flags CXXFLAGS)"
ldflags=$(debian_flags LDFLAGS)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DVELTRANA_QT="$qt" \
    -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
    -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$build" -j "$(nproc)" --target veltrana-configtool veltrana-cli veltrana-cli-manpage \
    veltrana-cli-completions veltrana-package-docs ftd2xx
cpack --config "$build/CPackConfig.cmake" -B "$build" >/dev/null
ls "$build"/veltrana-configtool_*.deb
