#!/usr/bin/env bash
# Runs one part of a Qt Test program, so that CTest can run the parts of a long program side by side.
# Usage: test-part.sh LAUNCHER PROGRAM K GROUP...
# LAUNCHER runs the program (scripts/private-locks.sh, which also gives it its preloads); the list of the
# program's functions is taken from the program alone.
# Each GROUP names test functions, separated by commas; function:tag names one data row, and a function split
# so must have each of its rows named. Part K (1-based) runs the functions of GROUP K; K one past the last
# group runs every function no group names, so a function added to the program later still runs.
# initTestCase and cleanupTestCase run in every part, as Qt Test does.
set -euo pipefail
launcher=$1
program=$2
part=$3
shift 3
groups=("$@")

if [ "$part" -le "${#groups[@]}" ]; then
    IFS=, read -r -a chosen <<<"${groups[$((part - 1))]}"
    exec "$launcher" "$program" "${chosen[@]}"
fi

named=" "
for group in "${groups[@]}"; do
    IFS=, read -r -a functions <<<"$group"
    for function in "${functions[@]}"; do
        named+="${function%%:*} "
    done
done
rest=()
listing=$("$program" -functions)
while read -r function; do
    function=${function%"()"}
    [ -n "$function" ] || continue
    case "$named" in *" $function "*) continue ;; esac
    rest+=("$function")
done <<<"$listing"
if [ ${#rest[@]} -eq 0 ]; then
    echo "test-part.sh: every function of $program is in a named part" >&2
    exit 0
fi
exec "$launcher" "$program" "${rest[@]}"
