#!/usr/bin/env bash
# veltrana-cli's completions in the real shells: bash with bash-completion, zsh with compinit, fish. bash and zsh
# run interactively on a pseudo-terminal (zsh's zpty) and get the line typed with a Tab, so that each shell splits
# the line itself; fish answers `complete -C`. The whole run stands under the simulator, so that
# `veltrana-cli list` (which --port and --serial complete from) finds one fake "TALVENOR_GAS" adapter.
# Usage: tst_completions.sh COMPLETIONS_DIR TOOL_DIR VELTRANA_SIM
set -euo pipefail
completions=$1
tool_dir=$2
sim=$3
tty=ttyUSB152
serial=FT1234AB

if [ -z "${TST_COMPLETIONS_UNDER_SIM:-}" ]; then
    exec umockdev-wrapper "$sim" --tty "$tty" --no-pulses -- \
        env TST_COMPLETIONS_UNDER_SIM=1 bash "$0" "$@"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tst_completions.XXXXXX")
trap 'rm -rf "$work"' EXIT
export PATH=$tool_dir:$PATH
# The shells keep no history or settings of the user's: interactive bash writes its history when it ends, fish
# its variables and history under the XDG folders.
export HISTFILE=/dev/null XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
# What the file cases complete in.
files=$work/files
mkdir -p "$files/sub"
: >"$files/fw.hex"
: >"$files/notes.txt"

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

[ "$(veltrana-cli list --json | grep -c "\"serial\": \"$serial\"")" = 1 ] ||
    {
        veltrana-cli list --json >&2 || true
        echo "FAIL: veltrana-cli list does not show the fake adapter $serial" >&2
        exit 1
    }

# complete_bash LINE OUT: what bash's completion offers at the end of LINE, one per line, into OUT. The
# function the file registers runs inside a wrapper that writes COMPREPLY once it returns.
complete_bash() {
    rm -f "$2"
    # shellcheck disable=SC2016 # expanded by zsh
    LINE=$1 OUT=$2 FILE=$completions/bash/veltrana-cli zsh -f -c '
        zmodload zsh/zpty
        zpty shell bash --norc --noprofile -i
        zpty -w shell "source /usr/share/bash-completion/bash_completion; source ${(q)FILE}"
        zpty -w shell "_capture() { _veltrana_cli \"\$@\"; printf \"%s\\n\" \"\${COMPREPLY[@]}\" >${(q)OUT}.part;" \
            "mv ${(q)OUT}.part ${(q)OUT}; }; complete -F _capture veltrana-cli"
        zpty -w -n shell "$LINE"$'\''\t'\''
        repeat 600 { [[ -e $OUT ]] && break; sleep 0.05 }
        zpty -d shell'
}

# complete_zsh LINE OUT: what zsh's completion system offers at the end of LINE. Every compadd that adds
# matches also writes them down; Tab runs the completion and then closes the list.
complete_zsh() {
    rm -f "$2"
    # shellcheck disable=SC2016 # expanded by zsh
    LINE=$1 OUT=$2 DIR=$completions/zsh zsh -f -c '
        zmodload zsh/zpty
        zpty shell zsh -f -i
        zpty -w shell "fpath=(${(q)DIR} \$fpath); autoload -Uz compinit; compinit -u -D"
        zpty -w shell "compadd() { if (( \${@[(I)-[OAD]]} )); then builtin compadd \"\$@\"; return; fi;" \
            "local -a __tst_matches; builtin compadd -O __tst_matches \"\$@\"; print -rl -- \$__tst_matches >>${(q)OUT}.part;" \
            "builtin compadd \"\$@\"; }"
        zpty -w shell "_capture() { zle complete-word; touch ${(q)OUT}.part; mv ${(q)OUT}.part ${(q)OUT}; };" \
            "zle -N _capture; bindkey \"^I\" _capture"
        zpty -w -n shell "$LINE"$'\''\t'\''
        repeat 600 { [[ -e $OUT ]] && break; sleep 0.05 }
        zpty -d shell'
}

# complete_fish LINE OUT: fish's candidates, the description after the tab left off. fish offers the whole
# token ("protocol=1"); the part the token already has up to its last "=" is taken off, as the other shells
# offer only the rest.
complete_fish() {
    local token=${1##* }
    local typed=
    [[ $token == *=* ]] && typed=${token%=*}=
    # shellcheck disable=SC2016 # fish expands them
    fish --no-config -c 'source $argv[1]; complete -C $argv[2]' "$completions/fish/veltrana-cli.fish" "$1" |
        cut -f1 | while IFS= read -r candidate; do printf '%s\n' "${candidate#"$typed"}"; done >"$2"
}

# The candidates as a sorted list of words: a trailing "/" (a folder) and "=" (an option or key that takes a
# value) are the shells' own ways of showing the same candidate.
normalized() {
    sed -e 's:/$::' -e 's:=$::' "$1" | { grep -v '^$' || true; } | LC_ALL=C sort -u | tr '\n' ' ' | sed 's/ $//'
}

# line typed (completed at its end) | exactly these candidates, sorted
cases=(
    "veltrana-cli |apply flash info list monitor read restore write"
    "veltrana-cli --|--help --verbose --version"
    "veltrana-cli --verbose re|read restore"
    "veltrana-cli list --|--help --json --verbose"
    "veltrana-cli info --|--all --count --help --json --port --report --serial --timeout --verbose --wait"
    "veltrana-cli restore --d|--discard-pending --dry-run"
    "veltrana-cli info --port |$tty"
    "veltrana-cli monitor --port $tty --serial |$serial"
    "veltrana-cli read --all --count |"
    "veltrana-cli write --all |address channel impulses meter_reading protocol rx_gain tx_power"
    "veltrana-cli write --all protocol=|0 1 2"
    "veltrana-cli write --all impulses=1|10 100 1000"
    "veltrana-cli write --all tx_power=2 rx_gain=|0 1"
    "veltrana-cli write --all address=|"
    "veltrana-cli flash --all |fw.hex sub"
    "veltrana-cli read --all --output |fw.hex notes.txt sub"
    "veltrana-cli monitor --all --state-dir |sub"
)

cd "$files"
for shell in bash zsh fish; do
    echo "== $shell"
    for row in "${cases[@]}"; do
        line=${row%%|*}
        expected=${row#*|}
        "complete_$shell" "$line" "$work/out"
        got=$(normalized "$work/out")
        [ "$got" = "$expected" ] || fail "$shell: '$line' offers '$got', not '$expected'"
    done
done

if [ "$failures" -ne 0 ]; then
    echo "$failures case(s) failed" >&2
    exit 1
fi
echo "all completion cases passed"
