#!/usr/bin/env bash
# The guide's pictures: every picture the README and the guide name is in docs/images/; scripts/screenshots.sh
# still makes its whole set from the built tool (into a temporary folder), each a PNG of the size of the one in
# docs/images/ (a window that changed size means the committed pictures are out of date), and each one shown
# somewhere in the README or the guide.
# Usage: tst_screenshots.sh <source folder> <build folder>
set -euo pipefail
src=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}

# Width and height from a PNG's header, or nothing when the file is no PNG.
png_size() {
    local signature
    signature=$(od -An -tx1 -N8 "$1" | tr -d ' \n')
    [ "$signature" = 89504e470d0a1a0a ] || return 0
    local bytes
    read -r -a bytes <<<"$(od -An -tu1 -j16 -N8 "$1")"
    echo "$((bytes[0] << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3]))x$((bytes[4] << 24 | bytes[5] << 16 | bytes[6] << 8 | bytes[7]))"
}

mapfile -t named < <(grep -ohE 'images/[A-Za-z0-9._-]+\.png' "$src/README.md" "$src"/docs/*.md |
    sed 's#^images/##' | sort -u)
[ "${#named[@]}" -gt 0 ] || fail "the README and the guide name no picture"
for name in "${named[@]}"; do
    [ -f "$src/docs/images/$name" ] || fail "docs/images/$name is named in the guide but not there"
done

if ! BUILD_DIR=$build bash "$src/scripts/screenshots.sh" --no-build "$work/pictures"; then
    echo "FAIL: scripts/screenshots.sh failed"
    exit 1
fi

expected=(mainwindow.png restore.png liveview.png)
for page in 1 2 3 4 5 6 7; do
    expected+=("guided-update-$page.png")
done
for name in "${expected[@]}"; do
    [ -f "$work/pictures/$name" ] || fail "screenshots.sh made no $name"
done
for made in "$work"/pictures/*.png; do
    name=$(basename "$made")
    size=$(png_size "$made")
    [ -n "$size" ] || fail "$name is no PNG"
    if [ ! -f "$src/docs/images/$name" ]; then
        fail "screenshots.sh makes $name, which is not in docs/images/"
        continue
    fi
    committed=$(png_size "$src/docs/images/$name")
    [ "$size" = "$committed" ] ||
        fail "$name is $size now, docs/images/$name $committed: run scripts/screenshots.sh and look at the pictures"
    printf '%s\n' "${named[@]}" | grep -qxF "$name" || fail "$name is shown nowhere in the README or the guide"
done
[ "$failed" = 0 ] && echo "PASS: ${#expected[@]} pictures made, ${#named[@]} named, all in docs/images/"
exit "$failed"
