#!/usr/bin/env bash
# Runs a command with a serial lock folder of its own. Qt locks a serial port for the whole machine with
# /var/lock/LCK..<name>, so test and benchmark runs beside each other, beside the demo or beside any program
# holding a port of the same name would lock each other out. A private mount namespace gets an empty tmpfs over
# the lock folder; it and every lock file in it vanish with the command.
# Usage: scripts/private-locks.sh <command> [arguments...]
# VELTRANA_PRELOAD, when set, becomes the command's LD_PRELOAD: a preload given to this script itself would also
# load into unshare and mount (and a sanitizer-built one breaks programs built without it).
set -euo pipefail

if [ "${VELTRANA_PRIVATE_LOCKS:-}" != inside ]; then
    export VELTRANA_PRIVATE_LOCKS=inside
    if [ "$(id -u)" -eq 0 ]; then
        exec unshare --mount --propagation private -- "$0" "$@"
    fi
    # Without root a user namespace makes the mount possible; the command itself then runs as the user again.
    export VELTRANA_PRIVATE_LOCKS_USER="$(id -u):$(id -g)"
    exec unshare --mount --map-root-user --propagation private -- "$0" "$@"
fi

lockdir=$(readlink -f /var/lock 2>/dev/null || echo /run/lock)
[ -d "$lockdir" ] || lockdir=/run/lock
mount -t tmpfs -o mode=1777,size=1m veltrana-locks "$lockdir"

preload=${VELTRANA_PRELOAD:-}
unset VELTRANA_PRELOAD
run=("$@")
[ -z "$preload" ] || run=(env "LD_PRELOAD=$preload${LD_PRELOAD:+:$LD_PRELOAD}" "$@")
if [ -n "${VELTRANA_PRIVATE_LOCKS_USER:-}" ]; then
    user=${VELTRANA_PRIVATE_LOCKS_USER%:*}
    group=${VELTRANA_PRIVATE_LOCKS_USER#*:}
    unset VELTRANA_PRIVATE_LOCKS_USER
    exec unshare --user --map-user="$user" --map-group="$group" -- "${run[@]}"
fi
exec "${run[@]}"
