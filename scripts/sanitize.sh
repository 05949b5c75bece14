#!/usr/bin/env bash
# Sanitizer runs of the test suite:
#   asan  the whole project with AddressSanitizer + UndefinedBehaviorSanitizer (LeakSanitizer on) in build-asan,
#         every CTest test
#   tsan  the whole project with ThreadSanitizer in build-tsan, the firmware tests (worker thread + simulator)
# Usage: scripts/sanitize.sh [asan|tsan|all]  (default all). Any finding fails the run.
# JOBS (default 2) sets build and test parallelism; ASAN_BUILD_DIR / TSAN_BUILD_DIR move the build folders.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-all}
jobs=${JOBS:-2}
case "$mode" in asan | tsan | all) ;; *)
    echo "usage: $0 [asan|tsan|all]" >&2
    exit 2
    ;;
esac

bash "$root/scripts/deps.sh"

# The tests run as `umockdev-wrapper <test>` with our line-setting spy preloaded, and the wrapper puts its own
# preload library in front: the sanitizer runtime can never be first in the list. It works from second place
# (the preloads only wrap libc calls and pass them on), so its start-up check is switched off.
export ASAN_OPTIONS="verify_asan_link_order=0:halt_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1"
export LSAN_OPTIONS="suppressions=$root/tests/sanitize/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="suppressions=$root/tests/firmware/tsan.supp:halt_on_error=1:second_deadlock_stack=1"

run_asan() {
    local build=${ASAN_BUILD_DIR:-$root/build-asan}
    local began=$SECONDS
    cmake -S "$root" -B "$build" -G Ninja -DVELTRANA_SANITIZE=ON >/dev/null
    cmake --build "$build" -j "$jobs"
    echo "sanitize: asan build took $((SECONDS - began)) s"
    began=$SECONDS
    ctest --test-dir "$build" --output-on-failure -j "$jobs"
    echo "sanitize: asan tests took $((SECONDS - began)) s"
}

run_tsan() {
    local build=${TSAN_BUILD_DIR:-$root/build-tsan}
    local began=$SECONDS
    cmake -S "$root" -B "$build" -G Ninja -DVELTRANA_TSAN=ON >/dev/null
    cmake --build "$build" -j "$jobs" --target tst_fwthread tst_fwupdate linespy ftd2xx
    echo "sanitize: tsan build took $((SECONDS - began)) s"
    began=$SECONDS
    ctest --test-dir "$build" --output-on-failure -j "$jobs" -L firmware
    echo "sanitize: tsan tests took $((SECONDS - began)) s"
}

[ "$mode" = tsan ] || run_asan
[ "$mode" = asan ] || run_tsan
