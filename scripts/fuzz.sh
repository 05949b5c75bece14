#!/usr/bin/env bash
# libFuzzer runs of the reply judging, the simulator's frame and HEX record parsers, the OBIS telegram parser,
# the HEX file check and the bootloader's answer reading, one after another.
# Usage: scripts/fuzz.sh [seconds per target (default 600)] [targets...]
# Builds with clang in build-fuzz (FUZZ_BUILD_DIR moves it). Each target starts from the committed corpus under
# tests/fuzz/corpus and grows a working corpus in the build folder; afterwards the working corpus is merged
# back into the committed one, which then gains only inputs that reach code it did not reach. Logs and crash files stay in
# <build>/fuzz-out/<target>. Any finding fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_replies fuzz_simframes fuzz_hexrecord fuzz_obis fuzz_hexfilecheck fuzz_bootanswer fuzz_csvline)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}

bash "$root/scripts/deps.sh"
bash "$root/scripts/deps.sh" --sanitizers

cmake -S "$root" -B "$build" -G Ninja -DVELTRANA_FUZZ=ON -DVELTRANA_QT_ASSERTS=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "${JOBS:-2}" --target "${targets[@]}"

export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
failed=0
for target in "${targets[@]}"; do
    out=$build/fuzz-out/$target
    committed=$root/tests/fuzz/corpus/$target
    mkdir -p "$out/corpus" "$out/artifacts"
    dict=()
    short=${target#fuzz_}
    [ -f "$root/tests/fuzz/$short.dict" ] && dict=(-dict="$root/tests/fuzz/$short.dict")
    echo "fuzz: $target for $seconds s (log $out/fuzz.log)"
    began=$SECONDS
    if ! "$build/bin/$target" "${dict[@]}" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$out/artifacts/" "$out/corpus" "$committed" >"$out/fuzz.log" 2>&1; then
        echo "fuzz: $target FOUND A FAULT, see $out/fuzz.log and $out/artifacts" >&2
        failed=1
    fi
    echo "fuzz: $target ran $((SECONDS - began)) s: $(grep -E '^stat::number_of_executed_units' "$out/fuzz.log" || true)"
    grep -E '^#[0-9]+ +DONE' "$out/fuzz.log" || true
    # Keep only inputs that reach new edges (hit counts left aside, else the set grows a hundredfold).
    "$build/bin/$target" -merge=1 -use_counters=0 "$committed" "$out/corpus" >"$out/merge.log" 2>&1
    echo "fuzz: $target corpus now $(find "$committed" -type f | wc -l) files"
done
exit $failed
