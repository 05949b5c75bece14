#!/usr/bin/env bash
# Installs the Debian 12 packages the tool, its simulator and its tests need. Quick when all are there.
# With --sanitizers: only the extra packages of the sanitizer, fuzzing and leak runs (scripts/sanitize.sh,
# scripts/fuzz.sh), which the ordinary build and test do not need. With --format: only clang-format, for
# scripts/format.sh.
set -euo pipefail

packages=(
    cmake ninja-build g++ pkg-config
    qtbase5-dev libqt5serialport5-dev qttranslations5-l10n
    umockdev libumockdev-dev gir1.2-umockdev-1.0 libudev-dev
    xvfb xauth fonts-dejavu-core
    dpkg-dev desktop-file-utils appstream udev systemd
    help2man man-db
    libmosquitto-dev mosquitto mosquitto-clients openssl
)
case "${1:-}" in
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
