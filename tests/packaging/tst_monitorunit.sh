#!/usr/bin/env bash
# The monitor's systemd unit template as systemd reads it: `systemd-analyze verify` on an instance must pass
# without a single complaint (it returns 0 even for unknown keys and bad values, so its output counts too).
# Usage: tst_monitorunit.sh UNIT_FILE VELTRANA_CLI
set -euo pipefail
unit=$1
cli=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/tst_monitorunit.XXXXXX")
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# verify FOLDER: systemd-analyze's verdict on the instance FT1234AB of the template in FOLDER; its output on
# stdout, non-zero when it failed or said anything
verify() {
    local out
    ln -sf veltrana-monitor@.service "$1/veltrana-monitor@FT1234AB.service"
    if ! out=$(systemd-analyze verify --man=no "$1/veltrana-monitor@FT1234AB.service" 2>&1); then
        echo "$out"
        return 1
    fi
    echo "$out"
    [ -z "$out" ]
}

# The unit names the tool bare, for systemd to find in /usr/bin or /usr/local/bin; verify wants an executable
# it can see, so the built tool stands in for it here.
mkdir "$work/unit"
sed "s|^ExecStart=veltrana-cli |ExecStart=$cli |" "$unit" >"$work/unit/veltrana-monitor@.service"
grep -q "^ExecStart=$cli monitor --serial %i --follow --daily --output /var/lib/veltrana-monitor/%i.csv" \
    "$work/unit/veltrana-monitor@.service" || fail "ExecStart is not the monitor's command line"
out=$(verify "$work/unit") || fail "systemd-analyze verify: $out"

# The same check on a broken copy must fail, or the verdict above means nothing.
mkdir "$work/broken"
sed 's/^ProtectSystem=strict/ProtectSystem=strickt/' "$work/unit/veltrana-monitor@.service" \
    >"$work/broken/veltrana-monitor@.service"
if verify "$work/broken" >/dev/null; then
    fail "systemd-analyze verify accepted a misspelt ProtectSystem"
fi

if [ "$failures" -gt 0 ]; then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "veltrana-monitor@.service verified"
