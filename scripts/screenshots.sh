#!/usr/bin/env bash
# Makes the pictures of the README and the user guide again from the real window on the simulated Veltrana:
# the main window connected with its settings read, each page of the guided update, the restore dialog and the
# live view, at 96 dpi on an X server of its own (Xvfb), into docs/images/ or the folder given. Run it whenever
# the window changes, look at the pictures, and commit them.
# Usage: scripts/screenshots.sh [--no-build] [folder]
#   --no-build  take the programs already built in $BUILD_DIR (default build/) as they are
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
make=1
out=$root/docs/images
while [ $# -gt 0 ]; do
    case "$1" in
    --no-build) make=0 ;;
    -h | --help)
        sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'
        exit 0
        ;;
    -*)
        echo "usage: screenshots.sh [--no-build] [folder]" >&2
        exit 2
        ;;
    *) out=$1 ;;
    esac
    shift
done

began=$SECONDS
if [ "$make" = 1 ]; then
    cmake -S "$root" -B "$build" -G Ninja >/dev/null
    cmake --build "$build" -j 2 --target screenshot_driver linespy ftd2xx
fi
driver=$build/bin/screenshot_driver
if [ ! -x "$driver" ]; then
    echo "screenshots.sh: $driver is not built" >&2
    exit 2
fi
mkdir -p "$out"
out=$(cd "$out" && pwd)

work=$(mktemp -d)
server=
cleanup() {
    if [ -n "$server" ]; then
        kill "$server" 2>/dev/null || true
        wait "$server" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# -displayfd: the server takes the first free display itself and names it once it listens, so two runs (or a
# test beside a person's run) never pick the same one.
env -u LD_PRELOAD Xvfb -displayfd 3 -screen 0 1600x1200x24 -dpi 96 -nolisten tcp -noreset \
    3>"$work/display" 2>"$work/xvfb.log" &
server=$!
for _ in $(seq 600); do
    [ -s "$work/display" ] && break
    if ! kill -0 "$server" 2>/dev/null; then
        echo "screenshots.sh: Xvfb did not start:" >&2
        cat "$work/xvfb.log" >&2
        exit 1
    fi
    sleep 0.1
done
display=$(head -n 1 "$work/display")
if [ -z "$display" ]; then
    echo "screenshots.sh: Xvfb named no display" >&2
    exit 1
fi

# A home of its own: the backups the guided update takes go there, not into the user's. No scale factor or
# font dpi from the caller's desktop: the pictures are at 96 dpi.
mkdir -p "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u QT_SCALE_FACTOR -u QT_SCREEN_SCALE_FACTORS \
    -u QT_AUTO_SCREEN_SCALE_FACTOR -u QT_FONT_DPI -u QT_STYLE_OVERRIDE -u LD_PRELOAD \
    HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" DISPLAY=":$display" QT_QPA_PLATFORM=xcb \
    VELTRANA_LINESPY_LOG="$work/linespy.log" \
    VELTRANA_PRELOAD="$build/bin/liblinespy.so:libumockdev-preload.so.0" \
    "$root/scripts/private-locks.sh" "$driver" "$out"

if command -v optipng >/dev/null; then
    optipng -quiet -o2 "$out"/*.png
fi
echo "screenshots.sh: pictures in $out ($((SECONDS - began)) s)"
