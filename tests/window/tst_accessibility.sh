#!/usr/bin/env bash
# Runs tst_accessibility.py in a private D-Bus session and X server of its own. Qt 5's bridge sometimes fails
# to register with the AT-SPI registry; the script then ends with 75 and a fresh session is tried.
# Usage: tst_accessibility.sh BIN_DIR TTY
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
for attempt in 1 2 3 4 5 6 7 8; do
    dbus-run-session -- xvfb-run -a -s "-screen 0 1024x768x24" \
        /usr/bin/python3 "$here/tst_accessibility.py" "$1" "$2"
    status=$?
    [ "$status" -eq 75 ] || exit "$status"
    echo "attempt $attempt: the tool did not register on the AT-SPI bus; starting a new session" >&2
done
exit 1
