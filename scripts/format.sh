#!/usr/bin/env bash
# Formats the project's own C and C++ sources with clang-format (the .clang-format at the root).
# Usage: scripts/format.sh          rewrite the files in place
#        scripts/format.sh --check  change nothing; list every difference and fail when there is one
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
command -v clang-format >/dev/null || {
    echo "format.sh: clang-format missing (Debian package clang-format; scripts/deps.sh installs it)" >&2
    exit 2
}
mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h')
if [ "${1:-}" = --check ]; then
    clang-format --dry-run --Werror "${files[@]}"
    echo "format.sh: ${#files[@]} files match .clang-format"
else
    clang-format -i "${files[@]}"
fi
