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

# The login only through systemd's credentials: no password in the environment or an environment file.
grep -q '^LoadCredential=mqtt:/etc/veltrana-monitor/mqtt.credentials$' "$unit" || fail "no LoadCredential for mqtt"
if grep -Eiq '^(Environment|EnvironmentFile|PassEnvironment)=.*PASSWORD' "$unit"; then
    fail "a password through the environment"
fi

# A broker elsewhere is allowed by a drop-in; the unit with it verifies as cleanly.
mkdir -p "$work/dropin/veltrana-monitor@FT1234AB.service.d"
cp "$work/unit/veltrana-monitor@.service" "$work/dropin/"
printf '[Service]\nIPAddressAllow=192.0.2.10\n' >"$work/dropin/veltrana-monitor@FT1234AB.service.d/broker.conf"
out=$(verify "$work/dropin") || fail "systemd-analyze verify with the IPAddressAllow drop-in: $out"

# Hardened: systemd-analyze security rates the instance at an exposure of 1.5 or less.
report=$(systemd-analyze security --offline=true "$work/unit/veltrana-monitor@FT1234AB.service" 2>&1) ||
    fail "systemd-analyze security: $report"
exposure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$report")
echo "systemd-analyze security: exposure ${exposure:-?}"
if [ -z "$exposure" ] || ! awk -v e="$exposure" 'BEGIN { exit !(e <= 1.5) }'; then
    fail "exposure ${exposure:-unknown} above 1.5"
fi
if grep -q 'Invalid syntax\|Unknown\|ignoring' <<<"$report"; then
    fail "systemd-analyze security complained: $report"
fi

# Enabled, the instance is wanted by its adapter's device unit, the one udev's /dev/veltrana/<serial> link
# makes, and by nothing that starts on every boot.
root="$work/root"
mkdir -p "$root/etc/systemd/system"
cp "$work/unit/veltrana-monitor@.service" "$root/etc/systemd/system/"
systemctl --root="$root" enable veltrana-monitor@FT1234AB.service >/dev/null 2>&1 ||
    fail "systemctl enable failed"
device=$(systemd-escape --path --suffix=device /dev/veltrana/FT1234AB)
[ -L "$root/etc/systemd/system/$device.wants/veltrana-monitor@FT1234AB.service" ] ||
    fail "enabling did not make $device want the monitor: $(find "$root/etc" -name '*.wants')"
others=$(find "$root/etc" -name '*.wants' ! -name "$device.wants")
[ -z "$others" ] || fail "also wanted by $others"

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
