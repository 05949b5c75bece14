#!/usr/bin/env bash
# Builds everything and runs every test: against Qt 5 in build/, with --qt 6 against Qt 6 in build-qt6/
# ($BUILD_DIR moves either). Arguments after -- go to ctest (e.g. -L app to run one label's tests); TEST_JOBS
# (default 8) sets how many tests run at once.
#
# The long tests (those with a COST) mostly wait on the device's designed time-outs, and building is what the
# processors are busy with. So on a tree that is not built yet their programs are built first, and they run
# while the rest of the tree builds at a lower priority; the other tests follow once everything is built.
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
jobs=${TEST_JOBS:-8}
began=$SECONDS
"$root/scripts/deps.sh" --qt "$qt"
cmake -S "$root" -B "$build" -G Ninja -DVELTRANA_QT="$qt" >/dev/null

# The long tests' names and the programs they run, from CTest's own list.
early_tests=
early_targets=()
if [ ${#ctest_args[@]} -eq 0 ] && ! ninja -C "$build" -n | grep -q 'no work to do'; then
    mapfile -t listing < <(ctest --test-dir "$build" --show-only=json-v1 | python3 -c '
import json, os, re, sys
bin_dir = os.path.join(sys.argv[1], "bin") + "/"
names, targets = [], []
for test in json.load(sys.stdin)["tests"]:
    if not any(p["name"] == "COST" for p in test.get("properties", [])):
        continue
    programs = [a[len(bin_dir):] for a in test["command"] if a.startswith(bin_dir) and "." not in a[len(bin_dir):]]
    if programs:
        names.append(test["name"])
        targets += [p for p in programs if p not in targets]
print("^(" + "|".join(re.escape(n) for n in names) + ")$")
print(*targets)' "$build")
    early_tests=${listing[0]:-}
    read -r -a early_targets <<<"${listing[1]:-}"
fi

status=0
if [ ${#early_targets[@]} -gt 0 ]; then
    cmake --build "$build" -j "$(nproc)" --target "${early_targets[@]}"
    echo "test.sh: Qt $qt build of the long tests' programs took $((SECONDS - began)) s"
    early_log=$build/Testing/early-tests.log
    mkdir -p "$build/Testing"
    ctest --test-dir "$build" --output-on-failure -j "$jobs" -R "$early_tests" >"$early_log" 2>&1 &
    early=$!
    nice -n 10 cmake --build "$build" -j "$(nproc)" || status=$?
    echo "test.sh: Qt $qt build took $((SECONDS - began)) s"
    if [ "$status" -eq 0 ]; then
        ctest --test-dir "$build" --output-on-failure -j "$jobs" -E "$early_tests" || status=$?
    fi
    early_status=0
    wait "$early" || early_status=$?
    echo "test.sh: the long tests, run while the rest was built:"
    cat "$early_log"
    [ "$status" -ne 0 ] || status=$early_status
else
    cmake --build "$build" -j "$(nproc)"
    echo "test.sh: Qt $qt build took $((SECONDS - began)) s"
    # The device simulations mostly wait on designed time-outs, so many more jobs than cores pay off; CTest
    # starts the long tests first (their COST).
    ctest --test-dir "$build" --output-on-failure -j "$jobs" "${ctest_args[@]}" || status=$?
fi
echo "test.sh: Qt $qt build and tests took $((SECONDS - began)) s"
exit "$status"
