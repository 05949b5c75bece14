#!/usr/bin/env bash
# Configures and builds into build/ (or $BUILD_DIR). With --qt 6 against Qt 6 into build-qt6/ (or $BUILD_DIR);
# --qt 5, the default, is the designed Qt 5.15 build. Other arguments go to CMake.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
qt=5
cmake_args=()
while [ $# -gt 0 ]; do
    case "$1" in
    --qt)
        qt=${2:-}
        shift
        ;;
    --qt=*) qt=${1#--qt=} ;;
    *) cmake_args+=("$1") ;;
    esac
    shift
done
case "$qt" in
5) default_build=$root/build ;;
6) default_build=$root/build-qt6 ;;
*)
    echo "build.sh: --qt takes 5 or 6, not '$qt'" >&2
    exit 2
    ;;
esac
build=${BUILD_DIR:-$default_build}
"$root/scripts/deps.sh" --qt "$qt"
cmake -S "$root" -B "$build" -G Ninja -DVELTRANA_QT="$qt" "${cmake_args[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)"
