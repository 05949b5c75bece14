#!/usr/bin/env bash
# Installs the Debian 12 packages the tool, its simulator and its tests need. Quick when all are there.
# With --sanitizers: only the extra packages of the sanitizer, fuzzing and leak runs (scripts/sanitize.sh,
# scripts/fuzz.sh), which the ordinary build and test do not need. With --format: only clang-format, for
# scripts/format.sh. With --qt 6: the same for a build against Qt 6 instead of Qt 5 (--qt 5, the default).
set -euo pipefail

qt=5
kind=
while [ $# -gt 0 ]; do
    case "$1" in
    --qt)
        qt=${2:-}
        shift
        ;;
    --qt=*) qt=${1#--qt=} ;;
    --sanitizers | --format) kind=$1 ;;
    *)
        echo "usage: deps.sh [--qt 5|6] [--sanitizers | --format]" >&2
        exit 2
        ;;
    esac
    shift
done
case "$qt" in
5) qt_packages=(qtbase5-dev libqt5serialport5-dev qttranslations5-l10n) ;;
# Qt 6 keeps the xcb and offscreen platforms in libqt6gui6; qt6-qpa-plugins has the rest. libxcb1-dev: the
# window asks the X server for its dots per inch itself on Qt 6.
6) qt_packages=(qt6-base-dev qt6-serialport-dev qt6-translations-l10n qt6-qpa-plugins libxcb1-dev) ;;
*)
    echo "deps.sh: --qt takes 5 or 6, not '$qt'" >&2
    exit 2
    ;;
esac

packages=(
    cmake ninja-build g++ pkg-config ccache lld
    "${qt_packages[@]}"
    umockdev libumockdev-dev gir1.2-umockdev-1.0 libudev-dev
    xvfb xauth fonts-dejavu-core x11-utils
    dbus at-spi2-core python3-pyatspi xdotool
    dpkg-dev desktop-file-utils appstream lintian udev systemd
    bash-completion zsh fish
    help2man man-db
    libmosquitto-dev mosquitto mosquitto-clients openssl libfaketime
    python3-junitparser
)
case "$kind" in
--sanitizers) packages=(clang libclang-rt-14-dev valgrind) ;;
--format) packages=(clang-format) ;;
esac

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
