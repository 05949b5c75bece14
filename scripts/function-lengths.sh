#!/bin/sh
# Lists functions by length, longest first: lines from the opening to the closing brace, both counted.
# Relies on the project's clang-format style, where a function's braces stand alone in column 0 (lambdas and
# local classes count towards the function around them; functions defined inside a class body are not seen).
# Usage: scripts/function-lengths.sh [minimum lines] files...
min=${1:-0}
shift
awk -v min="$min" '
    FNR == 1 { start = 0 }
    /^\{$/ && prev !~ /^(class|struct|enum|union|namespace)( |$)/ { start = FNR; name = prev }
    /^\}$/ && start { n = FNR - start + 1; if (n >= min) printf "%5d %s:%d %s\n", n, FILENAME, start - 1, name; start = 0 }
    { if ($0 !~ /^[ \t]*$/) prev = $0 }
' "$@" | sort -rn
