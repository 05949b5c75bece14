#!/usr/bin/env bash
# Builds everything and runs every test: against Qt 5 in build/, with --qt 6 against Qt 6 in build-qt6/
# ($BUILD_DIR moves either). Arguments after -- go to ctest (e.g. -L app to run one label's tests).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
qt=5
ctest_args=()
while [ $# -gt 0 ]; do
    case "$1" in
    --qt)
        qt=${2:-}
        shift
        ;;
    --qt=*) qt=${1#--qt=} ;;
    --)
        shift
        ctest_args=("$@")
        break
        ;;
    *)
        echo "usage: test.sh [--qt 5|6] [-- ctest arguments]" >&2
        exit 2
        ;;
    esac
    shift
done
case "$qt" in
5) build=${BUILD_DIR:-$root/build} ;;
6) build=${BUILD_DIR:-$root/build-qt6} ;;
*)
    echo "test.sh: --qt takes 5 or 6, not '$qt'" >&2
    exit 2
    ;;
esac
BUILD_DIR=$build "$root/scripts/build.sh" --qt "$qt"
# The device simulations are mostly waiting on designed time-outs, so more jobs than cores pay off.
ctest --test-dir "$build" --output-on-failure -j 4 "${ctest_args[@]}"
