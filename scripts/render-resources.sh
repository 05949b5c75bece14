#!/bin/sh
# Renders the pictures and icons in resources/ from their SVG sources in resources/src/.
# Re-runnable; the same sources and tools give byte-identical files.
#
#   scripts/render-resources.sh          render everything
#   scripts/render-resources.sh --check  also print what each ICO holds
#
# Needs (Debian): librsvg2-bin (rsvg-convert), imagemagick (convert, identify),
# fonts-urw-base35 (URW Gothic, the face of the wordmark and the device's lettering).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
src=$root/resources/src
out=$root/resources

missing=""
command -v rsvg-convert >/dev/null 2>&1 || missing="$missing librsvg2-bin"
{ command -v convert >/dev/null 2>&1 && command -v identify >/dev/null 2>&1; } || missing="$missing imagemagick"
fc-list "URW Gothic:style=Demi" 2>/dev/null | grep -q . || missing="$missing fonts-urw-base35"
if [ -n "$missing" ]; then
    echo "render-resources: missing Debian packages:$missing" >&2
    echo "  sudo apt-get install$missing" >&2
    exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM

# clean_convert OUT IN-AND-OPTIONS... — convert without time stamps or other ancillary chunks,
# so that re-rendering gives the same bytes
clean_convert() {
    dest=$1
    shift
    convert "$@" -strip -define png:exclude-chunks=date,time,tIME "$dest"
}

# render_png SVG OUT.png — a picture at the size its SVG declares
render_png() {
    rsvg-convert "$src/$1" -o "$tmp/raw.png"
    clean_convert "PNG32:$out/$2" "$tmp/raw.png"
}

# render_opaque_png SVG OUT.png [ZOOM] — as render_png, on white without an alpha channel, ZOOM times the size
render_opaque_png() {
    rsvg-convert --zoom "${3:-1}" "$src/$1" -o "$tmp/raw.png"
    clean_convert "PNG24:$out/$2" "$tmp/raw.png" -background white -alpha remove -alpha off
}

# render_ico OUT.ico SIZE:SVG ... — one 32-bit image per size, each from the SVG drawn for it
render_ico() {
    ico=$1
    shift
    frames=""
    for entry in "$@"; do
        size=${entry%%:*}
        svg=${entry#*:}
        rsvg-convert -w "$size" -h "$size" "$src/$svg" -o "$tmp/raw-$size.png"
        clean_convert "PNG32:$tmp/$size.png" "$tmp/raw-$size.png" -alpha on
        frames="$frames $tmp/$size.png"
    done
    # shellcheck disable=SC2086 # frames is a list of paths without blanks
    clean_convert "ICO:$out/$ico" $frames
}

render_png tn-logo.svg TN.png
render_opaque_png fwupdate0.svg fwupdate0.png
render_opaque_png fwupdate1.svg fwupdate1.png
# Double-density renderings beside them: Qt takes NAME@2x.png for NAME.png wherever it loads a picture as an
# icon on a screen with device pixel ratio 2. The logo needs none: the label shows it at half its size, and the
# icons' ICO files already hold every size up to 256 px.
render_opaque_png fwupdate0.svg fwupdate0@2x.png 2
render_opaque_png fwupdate1.svg fwupdate1@2x.png 2

# Small sizes come from SVGs drawn on their own pixel grid, so they stay sharp.
render_ico Preferences.ico 256:preferences.svg 64:preferences.svg 48:preferences.svg \
    32:preferences.svg 24:preferences.svg 16:preferences-16.svg
render_ico Refresh2.ico 256:refresh.svg 64:refresh.svg 48:refresh.svg \
    32:refresh.svg 24:refresh.svg 16:refresh-16.svg
render_ico Connect.ico 256:connect.svg 64:connect.svg 48:connect.svg \
    32:connect.svg 24:connect.svg 16:connect-16.svg
render_ico Disconnect.ico 256:disconnect.svg 64:disconnect.svg 48:disconnect.svg \
    32:disconnect.svg 24:disconnect.svg 16:disconnect-16.svg
# The executable's icon group: the nine sizes Windows asks for.
render_ico veltrana-configtool.ico 256:app-icon.svg 128:app-icon.svg 96:app-icon.svg 72:app-icon.svg \
    64:app-icon.svg 48:app-icon.svg 32:app-icon-32.svg 24:app-icon-32.svg 16:app-icon-16.svg

# The desktop entry's icon in the hicolor theme sizes: the window icon's picture, 16 px from its own drawing.
render_hicolor() {
    size=$1
    mkdir -p "$out/hicolor/${size}x${size}/apps"
    rsvg-convert -w "$size" -h "$size" "$src/$2" -o "$tmp/raw.png"
    clean_convert "PNG32:$out/hicolor/${size}x${size}/apps/veltrana-configtool.png" "$tmp/raw.png"
}
render_hicolor 16 preferences-16.svg
for size in 24 32 48 64 128 256; do
    render_hicolor $size preferences.svg
done

# The resource file must list exactly the seven files under ":/" and the double-density renderings of the two
# firmware pictures, and each must exist.
expected="Connect.ico Disconnect.ico Preferences.ico Refresh2.ico TN.png fwupdate0.png fwupdate0@2x.png"
expected="$expected fwupdate1.png fwupdate1@2x.png"
listed=$(sed -n 's:.*<file>\(.*\)</file>.*:\1:p' "$out/resources.qrc" | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')
if [ "$listed" != "$expected" ]; then
    echo "render-resources: resources.qrc lists '$listed', expected '$expected'" >&2
    exit 1
fi
grep -q '<qresource prefix="/">' "$out/resources.qrc" || { echo "render-resources: prefix must be /" >&2; exit 1; }
for f in $expected veltrana-configtool.ico; do
    [ -s "$out/$f" ] || { echo "render-resources: $f missing" >&2; exit 1; }
done

# expect_sizes FILE "WxH ..." — the sizes a file must hold, in its order
expect_sizes() {
    got=$(identify -format "%wx%h " "$out/$1" | sed 's/ $//')
    if [ "$got" != "$2" ]; then
        echo "render-resources: $1 holds '$got', expected '$2'" >&2
        exit 1
    fi
}
expect_sizes fwupdate0.png "258x118"
expect_sizes fwupdate1.png "258x118"
expect_sizes fwupdate0@2x.png "516x236"
expect_sizes fwupdate1@2x.png "516x236"
expect_sizes TN.png "286x62"
for f in Preferences.ico Refresh2.ico Connect.ico Disconnect.ico; do
    expect_sizes $f "256x256 64x64 48x48 32x32 24x24 16x16"
done
expect_sizes veltrana-configtool.ico "256x256 128x128 96x96 72x72 64x64 48x48 32x32 24x24 16x16"
for size in 16 24 32 48 64 128 256; do
    expect_sizes "hicolor/${size}x${size}/apps/veltrana-configtool.png" "${size}x${size}"
done

if [ "${1:-}" = "--check" ]; then
    for f in "$out"/*.ico "$out"/*.png "$out"/hicolor/*/apps/*.png; do
        identify -format "%f %wx%h %[channels]\n" "$f"
    done
fi
