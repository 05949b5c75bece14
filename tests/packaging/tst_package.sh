#!/usr/bin/env bash
# The Debian package as a user gets it: built with CPack from this build folder, unpacked into a temporary root,
# its files checked where they belong, read by Debian's checker (lintian, with the overrides the package ships),
# and the unpacked tool started offscreen on a fake "TALVENOR_GAS" adapter (umockdev, simulated device) until its
# main window shows. Also what `cmake --install` does with another prefix.
# Usage: tst_package.sh BUILD_DIR VERSION WINDOWPROBE_LIBRARY VELTRANA_SIM QT_MAJOR
set -euo pipefail
build=$1
version=$2
probe=$3
sim=$4
qt=$5
tty=ttyUSB150
work=$(mktemp -d "${TMPDIR:-/tmp}/tst_package.XXXXXX")
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# width x height from a PNG's header, empty when the file is no PNG
png_size() {
    [ "$(od -An -tx1 -N8 "$1" | tr -d ' \n')" = 89504e470d0a1a0a ] || return 0
    od -An -tu1 -j16 -N8 "$1" |
        awk '{ printf "%dx%d", (($1 * 256 + $2) * 256 + $3) * 256 + $4, (($5 * 256 + $6) * 256 + $7) * 256 + $8 }'
}

# run_tool ROOT LOG: the tool of an unpacked tree under the simulator, the window probe preloaded into the
# tool alone (the simulator would load Qt's widget libraries with it and never unload them)
run_tool() {
    local status=0
    # shellcheck disable=SC2016 # expanded by the inner shell, in the environment the simulator gives the tool
    timeout 60 umockdev-wrapper "$sim" --tty "$tty" --no-pulses -- \
        sh -c 'LD_PRELOAD="$LD_PRELOAD:$0" exec "$1"' "$probe" "$1/usr/bin/veltrana-configtool" >"$2" 2>&1 ||
        status=$?
    return $status
}

echo "== package"
if ! cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    echo "FAIL: cpack" >&2
    exit 1
fi
deb=$work/out/veltrana-configtool_${version}_$(dpkg --print-architecture).deb
if [ ! -f "$deb" ]; then
    ls -l "$work/out"
    echo "FAIL: $(basename "$deb") was not built" >&2
    exit 1
fi
[ "$(dpkg-deb -f "$deb" Package)" = veltrana-configtool ] || fail "Package: $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version: $(dpkg-deb -f "$deb" Version)"
depends=$(dpkg-deb -f "$deb" Depends)
# The translations package: Qt's own texts (file chooser, standard buttons) in German. The package stands on
# the Qt it was built with and on nothing of the other major version.
case "$qt" in
5) needed=(libqt5core5a libqt5gui5 libqt5widgets5 libqt5serialport5 qttranslations5-l10n) other=qt6 ;;
6) needed=(libqt6core6 libqt6gui6 libqt6widgets6 libqt6serialport6 qt6-translations-l10n) other=qt5 ;;
*)
    echo "FAIL: Qt major version '$qt'" >&2
    exit 1
    ;;
esac
for package in "${needed[@]}" libc6; do
    grep -Eq "(^|, )$package( |,|$)" <<<"$depends" || fail "Depends lacks $package: $depends"
done
if grep -Eo "(lib)?$other[a-z0-9-]*|qttranslations5-l10n|qt6-translations-l10n" <<<"$depends" |
    grep -Fvx "$(printf '%s\n' "${needed[@]}")" >&2; then
    fail "Depends names packages of the other Qt (above): $depends"
fi

echo "== files"
root=$work/root
dpkg-deb -x "$deb" "$root"
# Exactly these: nothing of the simulator, the tests or the build folder.
expected="usr/bin/veltrana-cli
usr/bin/veltrana-configtool
usr/lib/systemd/system/veltrana-monitor@.service
usr/lib/udev/rules.d/70-veltrana-configtool.rules
usr/lib/veltrana-configtool/libftd2xx.so
usr/lib/veltrana-configtool/veltrana-cli
usr/lib/veltrana-configtool/veltrana-configtool
usr/share/applications/veltrana-configtool.desktop
usr/share/bash-completion/completions/veltrana-cli
usr/share/doc/veltrana-configtool/changelog.gz
usr/share/doc/veltrana-configtool/copyright
usr/share/fish/vendor_completions.d/veltrana-cli.fish
usr/share/lintian/overrides/veltrana-configtool
usr/share/man/man1/veltrana-cli.1.gz
usr/share/man/man1/veltrana-configtool.1.gz
usr/share/metainfo/invalid.veltrana.configtool.metainfo.xml
usr/share/zsh/vendor-completions/_veltrana-cli"
for size in 16 24 32 48 64 128 256; do
    expected+=$'\n'"usr/share/icons/hicolor/${size}x${size}/apps/veltrana-configtool.png"
done
expected+=$'\n'"usr/share/icons/hicolor/scalable/apps/veltrana-configtool.svg"
expected=$(LC_ALL=C sort <<<"$expected")
packaged=$(cd "$root" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort)
diff <(echo "$expected") <(echo "$packaged") >&2 || fail "package contents (< expected, > packaged)"

private=$root/usr/lib/veltrana-configtool
[ -L "$root/usr/bin/veltrana-configtool" ] || fail "usr/bin/veltrana-configtool is not a link"
[ "$(readlink -f "$root/usr/bin/veltrana-configtool")" = "$private/veltrana-configtool" ] ||
    fail "usr/bin/veltrana-configtool leads to $(readlink -f "$root/usr/bin/veltrana-configtool")"
[ -x "$private/veltrana-configtool" ] || fail "the executable is not executable"
[ "$(readlink -f "$root/usr/bin/veltrana-cli")" = "$private/veltrana-cli" ] ||
    fail "usr/bin/veltrana-cli leads to $(readlink -f "$root/usr/bin/veltrana-cli")"
# The command-line tool runs from the package and its man page is its own help.
"$root/usr/bin/veltrana-cli" --version | grep -qx "veltrana-cli $version" || fail "veltrana-cli --version"
zcat "$root/usr/share/man/man1/veltrana-cli.1.gz" | grep -q 'with-meter-reading' ||
    fail "the man page lacks the commands' options"
# The page as `man` shows it: the NAME line and every line with an umlaut or ß of each command's help read as
# the tool writes them; nothing turned into "?" (help2man in the C locale) or encoded twice ("GerÃ¤te").
cli=$root/usr/bin/veltrana-cli
if shown=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$root/usr/share/man/man1/veltrana-cli.1.gz" 2>"$work/man.log"); then
    name_line=$(sed -n '/^NAME$/{n;p;q}' <<<"$shown")
    [[ "$name_line" == *"veltrana-cli - Veltrana-Geräte aus Skripten konfigurieren, lesen und flashen" ]] ||
        fail "man page NAME line: '$name_line'"
    commands=$("$cli" --help | sed -n '/^Befehle:$/,/^$/s/^  \([a-z]\+\) .*/\1/p')
    [ -n "$commands" ] || fail "no commands found in veltrana-cli --help"
    compared=0
    for command in $commands; do
        while IFS= read -r line; do
            compared=$((compared + 1))
            # The page indents the help; the text itself, spaces within included, is kept as it is.
            text=${line#"${line%%[! ]*}"}
            grep -qF -- "$text" <<<"$shown" || fail "the man page lacks this line of '$command --help': $text"
        done < <("$cli" "$command" --help | LC_ALL=C grep -P '[\x80-\xff]')
    done
    [ "$compared" -gt 0 ] || fail "no line with an umlaut in the commands' help to look for in the man page"
    if grep -n -e '??' -e 'Ã' <<<"$shown" >&2; then
        fail "the man page shows mangled umlauts (lines above)"
    fi
else
    cat "$work/man.log" >&2
    fail "man -l cannot show the man page"
fi
# The window's own page, and the changelog naming this version on top.
if shown=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$root/usr/share/man/man1/veltrana-configtool.1.gz" 2>"$work/man.log"); then
    name_line=$(sed -n '/^NAME$/{n;p;q}' <<<"$shown")
    [[ "$name_line" == "       veltrana-configtool - Veltrana-Gaszähler-Impulszähler am USB-Adapter einrichten" ]] ||
        fail "veltrana-configtool's man page NAME line: '$name_line'"
    grep -q "veltrana-configtool $version" <<<"$shown" || fail "veltrana-configtool's man page is not of $version"
else
    cat "$work/man.log" >&2
    fail "man -l cannot show veltrana-configtool's man page"
fi
top=$(zcat "$root/usr/share/doc/veltrana-configtool/changelog.gz" | head -n 1)
[[ "$top" == "veltrana-configtool ($version) "* ]] || fail "the changelog's newest entry is '$top', not $version"
# The completions are the ones the build made from the command table (how they complete: tst_completions).
for pair in bash/veltrana-cli:usr/share/bash-completion/completions/veltrana-cli \
    zsh/_veltrana-cli:usr/share/zsh/vendor-completions/_veltrana-cli \
    fish/veltrana-cli.fish:usr/share/fish/vendor_completions.d/veltrana-cli.fish; do
    cmp "$build/cli/completions/${pair%%:*}" "$root/${pair#*:}" >&2 || fail "${pair#*:} is not the built ${pair%%:*}"
done
for symbol in FT_CreateDeviceInfoList FT_GetDeviceInfoList; do
    nm -D --defined-only "$private/libftd2xx.so" | grep -qw "$symbol" || fail "libftd2xx.so does not export $symbol"
done

desktop=$root/usr/share/applications/veltrana-configtool.desktop
desktop-file-validate "$desktop" >&2 || fail "desktop entry does not validate"
exec_name=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
[ -x "$root/usr/bin/$exec_name" ] || fail "Exec=$exec_name is not in usr/bin"
icon=$(sed -n 's/^Icon=//p' "$desktop")
for size in 16 24 32 48 64 128 256; do
    png=$root/usr/share/icons/hicolor/${size}x${size}/apps/$icon.png
    if [ ! -f "$png" ]; then
        fail "Icon=$icon has no ${size}x${size} picture"
    else
        [ "$(png_size "$png")" = "${size}x${size}" ] || fail "$png is '$(png_size "$png")', not ${size}x${size}"
    fi
done
grep -q '<svg' "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" || fail "scalable icon is no SVG"

# What software centres read: valid AppStream (offline; the screenshots and home page live on the project's
# server), launching the packaged desktop entry, providing the packaged executables, showing screenshots that
# are the pictures in docs/images/, this version as the newest release.
metainfo=$root/usr/share/metainfo/invalid.veltrana.configtool.metainfo.xml
if [ -f "$metainfo" ]; then
    appstreamcli validate --explain --no-net "$metainfo" >&2 || fail "metainfo does not validate"
    component_id=$(sed -n 's:.*<id>\(.*\)</id>.*:\1:p' "$metainfo")
    [ "$(basename "$metainfo")" = "$component_id.metainfo.xml" ] || fail "metainfo file is not named after its id $component_id"
    launchable=$(sed -n 's:.*<launchable type="desktop-id">\(.*\)</launchable>.*:\1:p' "$metainfo")
    [ -n "$launchable" ] && [ -f "$root/usr/share/applications/$launchable" ] ||
        fail "launchable '$launchable' is not a packaged desktop entry"
    binaries=$(sed -n 's:.*<binary>\(.*\)</binary>.*:\1:p' "$metainfo")
    grep -qx veltrana-configtool <<<"$binaries" || fail "metainfo does not provide veltrana-configtool"
    for binary in $binaries; do
        if [ ! -x "$root/usr/bin/$binary" ]; then
            # A tool not built in this tree yet is announced ahead; once it is built, the package must carry it.
            if [ -e "$build/bin/$binary" ]; then
                fail "metainfo provides $binary, the package lacks usr/bin/$binary"
            else
                echo "note: $binary is provided by the metainfo but not built here yet"
            fi
        fi
    done
    # Each screenshot's address is its place in this tree under the project's address, and a PNG there.
    tree=$(cd "$(dirname "$0")/../.." && pwd)
    homepage=$(sed -n 's:.*<url type="homepage">\(.*\)</url>.*:\1:p' "$metainfo")
    screenshots=$(sed -n 's:.*<image type="source"[^>]*>\(.*\)</image>.*:\1:p' "$metainfo")
    [ -n "$screenshots" ] || fail "metainfo shows no screenshot"
    for screenshot in $screenshots; do
        picture=$tree/${screenshot#"$homepage"}
        if [[ "$screenshot" != "$homepage"* ]]; then
            fail "screenshot $screenshot is not under the home page $homepage"
        elif [ -z "$(png_size "$picture")" ]; then
            fail "screenshot $screenshot is no PNG in the tree (${picture#"$tree/"})"
        fi
    done
    # The newest release is this version.
    newest=$(sed -n 's:.*<release version="\([^"]*\)".*:\1:p' "$metainfo" | head -n 1)
    [ "$newest" = "$version" ] || fail "metainfo's newest release is '$newest', not $version"
    for element in name summary p; do
        grep -q "<$element>" "$metainfo" || fail "metainfo has no English <$element>"
        grep -q "<$element xml:lang=\"de\">" "$metainfo" || fail "metainfo has no German <$element>"
    done
fi

# uaccess is applied by 73-seat-late.rules: the tag must be set by a file that sorts before it.
rules=$root/usr/lib/udev/rules.d/70-veltrana-configtool.rules
[[ "$(basename "$rules")" < 73-seat-late.rules ]] || fail "udev rule sorts after 73-seat-late.rules"
tty_rule=$(grep -v '^#' "$rules" | grep 'SUBSYSTEM=="tty"' || true)
for part in 'ATTRS{idVendor}=="0403"' 'ATTRS{product}=="TALVENOR_GAS"' 'TAG+="uaccess"' \
    'ENV{ID_MM_DEVICE_IGNORE}="1"'; do
    grep -qF "$part" <<<"$tty_rule" || fail "udev rule for the tty lacks $part"
done

echo "== lintian"
# Debian's checker on the package: no error, and no warning but those the shipped overrides explain. Its
# informational tags are shown, not judged.
if lintian --fail-on error,warning --display-info "$deb" >"$work/lintian.log" 2>&1; then
    cat "$work/lintian.log"
else
    cat "$work/lintian.log" >&2
    fail "lintian found errors or warnings (above)"
fi

echo "== the unpacked tool"
status=0
run_tool "$root" "$work/run.log" || status=$?
cat "$work/run.log"
[ "$status" -eq 0 ] || fail "the tool ended with status $status (124: still running after 60 s)"
grep -q '^windowprobe window: .*Veltrana Configtool v\.' "$work/run.log" || fail "no main window shown"
grep -qx 'windowprobe icon: set' "$work/run.log" || fail "the window has no icon"
# The D2XX layer beside the real executable enumerated the adapter: serial and description in the debug
# output, and the port in the list (only ports the layer confirms are listed).
grep -qx 'FT1234AB' "$work/run.log" || fail "no enumeration: the adapter's serial is not in the debug output"
grep -qx 'TALVENOR_GAS' "$work/run.log" || fail "no enumeration: the adapter's description is not in the debug output"
grep -q "^windowprobe port: $tty - " "$work/run.log" || fail "$tty is not in the port list"
if grep -q '^windowprobe message:' "$work/run.log"; then
    fail "message box shown: $(grep '^windowprobe message:' "$work/run.log")"
fi

echo "== the same tree without its D2XX layer"
# The same checks must fail when the layer beside the executable is gone, whatever else is on the machine.
cp -a "$root" "$work/bare"
rm "$work/bare/usr/lib/veltrana-configtool/libftd2xx.so"
run_tool "$work/bare" "$work/bare.log" || fail "the tool without its layer ended with status $?"
grep -q '^windowprobe message: Die Datei ftd2xx.dll wurde nicht gefunden!' "$work/bare.log" ||
    fail "without libftd2xx.so the missing-library message did not come"
grep -q '^windowprobe port:' "$work/bare.log" && fail "without libftd2xx.so a port was listed"

echo "== cmake --install, another prefix"
DESTDIR=$work/destdir cmake --install "$build" --prefix /opt/veltrana >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "cmake --install"; }
installed=$work/destdir/opt/veltrana
[ "$(readlink -f "$installed/bin/veltrana-configtool")" = "$installed/lib/veltrana-configtool/veltrana-configtool" ] ||
    fail "bin/veltrana-configtool under /opt leads to $(readlink -f "$installed/bin/veltrana-configtool")"
[ -f "$installed/lib/veltrana-configtool/libftd2xx.so" ] || fail "libftd2xx.so not beside the executable under /opt"
# zsh's completion under a prefix other than /usr goes where zsh looks there.
for file in share/bash-completion/completions/veltrana-cli share/zsh/site-functions/_veltrana-cli \
    share/fish/vendor_completions.d/veltrana-cli.fish share/man/man1/veltrana-configtool.1.gz; do
    [ -f "$installed/$file" ] || fail "cmake --install put no $file under /opt/veltrana"
done

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all package checks passed"
