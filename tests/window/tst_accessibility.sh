#!/usr/bin/env bash
# Runs tst_accessibility.py in an X server and a private D-Bus session of its own, set up as an X11 desktop
# session is: the server lives for the whole session (-noreset: without it, Xvfb resets whenever its last client
# leaves, and the accessibility bus address the bus launcher puts on the root window goes with the reset).
# Usage: tst_accessibility.sh BIN_DIR TTY HEX_FILE
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tst_accessibility.XXXXXX")
xvfb=
cleanup() {
    [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# An X server on the first free display; it writes the display's number once it listens.
start_x() {
    : >"$work/display"
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
    xvfb=$!
    for _ in $(seq 100); do
        [ -s "$work/display" ] && return 0
        sleep 0.1
    done
    echo "Xvfb did not start:" >&2
    cat "$work/xvfb.log" >&2
    return 1
}

start_x || exit 1
DISPLAY=:$(head -n 1 "$work/display") dbus-run-session -- \
    /usr/bin/python3 "$here/tst_accessibility.py" "$1" "$2" "$3"
