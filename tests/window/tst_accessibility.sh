#!/usr/bin/env bash
# Runs tst_accessibility.py in an X server and a private D-Bus session of its own. Qt 5's bridge sometimes
# fails to register with the AT-SPI registry; the script then ends with 75 and a fresh session is tried.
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
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
    xvfb=$!
    for _ in $(seq 100); do
        [ -s "$work/display" ] && return 0
        sleep 0.1
    done
    echo "Xvfb did not start:" >&2
    cat "$work/xvfb.log" >&2
    return 1
}

for attempt in 1 2 3 4 5 6 7 8; do
    start_x || exit 1
    DISPLAY=:$(head -n 1 "$work/display") dbus-run-session -- \
        /usr/bin/python3 "$here/tst_accessibility.py" "$1" "$2" "$3"
    status=$?
    kill "$xvfb" 2>/dev/null
    wait "$xvfb" 2>/dev/null
    xvfb=
    [ "$status" -eq 75 ] || exit "$status"
    echo "attempt $attempt: the tool did not register on the AT-SPI bus; starting a new session" >&2
done
exit 1
