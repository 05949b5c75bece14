#!/usr/bin/env bash
# Builds everything and runs every test: against Qt 5 in build/, with --qt 6 against Qt 6 in build-qt6/
# ($BUILD_DIR moves either). Arguments after -- go to ctest (e.g. -L app to run one label's tests); TEST_JOBS
# (default 8) sets how many tests run at once.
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
began=$SECONDS
BUILD_DIR=$build "$root/scripts/build.sh" --qt "$qt"
echo "test.sh: Qt $qt build took $((SECONDS - began)) s"
began=$SECONDS
# The device simulations mostly wait on designed time-outs, so many more jobs than cores pay off; CTest starts
# the long tests first (their COST).
status=0
ctest --test-dir "$build" --output-on-failure -j "${TEST_JOBS:-8}" "${ctest_args[@]}" || status=$?
echo "test.sh: Qt $qt tests took $((SECONDS - began)) s"
exit "$status"
