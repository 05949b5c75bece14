#!/usr/bin/env bash
# Sanitizer runs of the test suite:
#   asan  the whole project with AddressSanitizer + UndefinedBehaviorSanitizer (LeakSanitizer on) and Qt's
#         assertions kept (Q_ASSERT) in build-asan, every CTest test and fuzz corpus replay
#   tsan  the whole project with ThreadSanitizer in build-tsan, the tests with the firmware worker's thread: the
#         firmware tests, the whole session and the replug tests
#   leak  the whole-session test (start, connect, read, write, flash, quit) under valgrind memcheck in
#         build-leak; fails when anything is definitely lost
# Usage: scripts/sanitize.sh [asan|asan-build|tsan|leak|all]  (default all). Any finding fails the run.
# asan-build only builds what asan runs (CI builds it while other tests run).
# JOBS (default: the number of cores) sets build parallelism, TEST_JOBS (default 4) how many tests run at once
# (instrumented programs keep the processors busy: with more at once the simulator's reads fell behind the
# firmware transfer's writes long enough for the designed write time-out);
# ASAN_BUILD_DIR / TSAN_BUILD_DIR / LEAK_BUILD_DIR move the build folders.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-all}
jobs=${JOBS:-$(nproc)}
test_jobs=${TEST_JOBS:-4}
case "$mode" in asan | asan-build | tsan | leak | all) ;; *)
    echo "usage: $0 [asan|asan-build|tsan|leak|all]" >&2
    exit 2
    ;;
esac

bash "$root/scripts/deps.sh"
bash "$root/scripts/deps.sh" --sanitizers

# The tests run with our line-setting spy and umockdev's library preloaded, in that order: the sanitizer
# runtime can never be first in the list. It works from further back (the preloads only wrap libc calls and
# pass them on), so its start-up check is switched off.
# Whole allocation stacks (fast_unwind_on_malloc=0): Qt has no frame pointers, and the leak suppressions must
# see which Qt code made an allocation.
export ASAN_OPTIONS="verify_asan_link_order=0:halt_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1:fast_unwind_on_malloc=0"
export LSAN_OPTIONS="suppressions=$root/tests/sanitize/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Qt from Debian is not instrumented: its own memory accesses are invisible to TSan, and so are its futex-based
# locks, except where Qt calls memcpy, malloc or free; those half-seen accesses are ignored
# (ignore_noninstrumented_modules), Qt's thread start and joins still count.
export TSAN_OPTIONS="suppressions=$root/tests/sanitize/tsan.supp:halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1"

build_asan() {
    local build=${ASAN_BUILD_DIR:-$root/build-asan}
    local began=$SECONDS
    cmake -S "$root" -B "$build" -G Ninja -DVELTRANA_SANITIZE=ON -DVELTRANA_QT_ASSERTS=ON >/dev/null
    cmake --build "$build" -j "$jobs"
    echo "sanitize: asan build took $((SECONDS - began)) s"
}

run_asan() {
    local build=${ASAN_BUILD_DIR:-$root/build-asan}
    build_asan
    local began=$SECONDS
    # The completions are shell scripts run by bash, zsh and fish, which carry no sanitizer runtime to load the
    # instrumented preloads into; veltrana-cli list, which they call, runs instrumented in the other tests.
    ctest --test-dir "$build" --output-on-failure -j "$test_jobs" -E '^tst_completions$'
    echo "sanitize: asan tests took $((SECONDS - began)) s"
}

run_tsan() {
    local build=${TSAN_BUILD_DIR:-$root/build-tsan}
    local began=$SECONDS
    cmake -S "$root" -B "$build" -G Ninja -DVELTRANA_TSAN=ON >/dev/null
    cmake --build "$build" -j "$jobs" --target tst_fwthread tst_fwupdate tst_app_session tst_app_replug linespy \
        ftd2xx
    echo "sanitize: tsan build took $((SECONDS - began)) s"
    began=$SECONDS
    ctest --test-dir "$build" --output-on-failure -j "$test_jobs" \
        -R '^tst_(fwthread|fwupdate|app_session|app_replug)(:[0-9]+)?$'
    echo "sanitize: tsan tests took $((SECONDS - began)) s"
}

run_leak() {
    local build=${LEAK_BUILD_DIR:-$root/build-leak}
    local began=$SECONDS
    cmake -S "$root" -B "$build" -G Ninja >/dev/null
    cmake --build "$build" -j "$jobs" --target tst_app_session linespy ftd2xx
    echo "sanitize: leak build took $((SECONDS - began)) s"
    began=$SECONDS
    local runtime=$build/tests/window/tst_app_session.runtime
    mkdir -p "$runtime"
    chmod 700 "$runtime"
    # The same environment CTest gives the test: the line-setting spy first, then umockdev's library (whose
    # ioctl() would hide the tty's ioctls from a spy behind it); valgrind passes both on to the test.
    QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$runtime VELTRANA_PRELOAD=$build/bin/liblinespy.so:libumockdev-preload.so.0 \
        VELTRANA_LINESPY_LOG=$runtime/linespy.log QTEST_FUNCTION_TIMEOUT=900000 \
        "$root/scripts/private-locks.sh" valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite \
        --errors-for-leak-kinds=definite --error-exitcode=99 --num-callers=30 \
        --suppressions="$root/tests/sanitize/valgrind.supp" --log-file="$build/valgrind.log" \
        "$build/bin/tst_app_session"
    grep -E "definitely lost|ERROR SUMMARY" "$build/valgrind.log"
    echo "sanitize: leak run took $((SECONDS - began)) s (log $build/valgrind.log)"
}

case "$mode" in
asan) run_asan ;;
asan-build) build_asan ;;
tsan) run_tsan ;;
leak) run_leak ;;
all)
    run_asan
    run_tsan
    run_leak
    ;;
esac
