#!/bin/bash
# Installs a build tree into a fresh prefix and tries what was installed:
# the two programs, the manual pages and the bash completion.
#
#   test_install.sh CMAKE BUILD_DIR CONFIG DOC_SOURCE_DIR
set -u

cmake=$1 build=$2 config=$3 docsrc=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

prefix=$work/prefix
install_args=(--install "$build" --prefix "$prefix")
[[ -n $config ]] && install_args+=(--config "$config")
if ! "$cmake" "${install_args[@]}" >"$work/install.log" 2>&1; then
    cat "$work/install.log" >&2
    echo "FAIL: cmake --install did not succeed" >&2
    exit 1
fi

# --- the installed files ---------------------------------------------------
for prog in qtu veiltrial; do
    [[ -f $prefix/bin/$prog && -x $prefix/bin/$prog ]] ||
        fail "bin/$prog missing or not executable"
done
declare -A installed_from=(
    [share/man/man1/qtu.1]=qtu.1
    [share/man/man1/veiltrial.1]=veiltrial.1
    [share/man/man3/libqmtoken.3]=libqmtoken.3
    [share/bash-completion/completions/qtu]=qtu.bash-completion
)
for rel in "${!installed_from[@]}"; do
    if [[ ! -f $prefix/$rel ]]; then
        fail "$rel missing"
    elif ! cmp -s "$prefix/$rel" "$docsrc/${installed_from[$rel]}"; then
        fail "$rel differs from ${installed_from[$rel]}"
    fi
done

# --- the installed programs run --------------------------------------------
tokens=$work/tokens
mkdir -p "$tokens/targets"
QUILLMERE_TOKEN_PATH=$tokens "$prefix/bin/qtu" help >"$work/help.out" 2>"$work/help.err"
status=$?
[[ $status == 0 ]] || fail "installed qtu help ended with status $status"
first=$(head -n 1 "$work/help.out")
[[ $first == "Quillmere Token Utility (qtu)" ]] ||
    fail "installed qtu help begins with '$first'"
[[ -s $work/help.err ]] && fail "installed qtu help wrote to standard error"

"$prefix/bin/veiltrial" >"$work/veil.out" 2>&1
status=$?
[[ $status == 0 ]] || fail "installed veiltrial ended with status $status"
last=$(tail -n 1 "$work/veil.out")
[[ $last == "Verified!" ]] || fail "installed veiltrial ends with '$last'"

# --- the manual pages ------------------------------------------------------
if command -v man >/dev/null; then
    for page in man1/qtu.1 man1/veiltrial.1 man3/libqmtoken.3; do
        warnings=$(man --warnings -l "$prefix/share/man/$page" 2>&1 >/dev/null)
        [[ -z $warnings ]] || fail "man --warnings on $page: $warnings"
    done

    rendered=$(MANWIDTH=200 PAGER=cat MANPAGER=cat LC_ALL=C \
        man -l "$prefix/share/man/man1/qtu.1" 2>/dev/null)
    for section in NAME SYNOPSIS DESCRIPTION COMMANDS ENVIRONMENT FILES \
        "EXIT STATUS" EXAMPLES; do
        grep -qx "$section" <<<"$rendered" || fail "qtu.1 has no section $section"
    done
    # Each command word heads its own entry under COMMANDS.
    entries=$(awk '/^COMMANDS$/ { on = 1; next } /^[A-Z]/ { on = 0 }
                   on && /^       [a-z]/ { print $1 }' <<<"$rendered" |
        LC_ALL=C sort | paste -sd' ')
    want="bsign bverify help info inspect ireq keygen list path sign strip verify"
    [[ $entries == "$want" ]] || fail "qtu.1 COMMANDS entries: '$entries'"
else
    echo "man is not installed: manual page checks skipped"
fi

# --- the completion --------------------------------------------------------
# shellcheck source=/dev/null
. "$prefix/share/bash-completion/completions/qtu"
registration=$(complete -p qtu 2>/dev/null)
func=$(sed -n 's/.*-F \([^ ]*\) .*/\1/p' <<<"$registration")
if [[ -z $func ]] || ! declare -F "$func" >/dev/null; then
    fail "the completion script registers no function for qtu ('$registration')"
    exit 1
fi

# Completes the last of the given words (after "qtu") and prints the
# candidates sorted, joined by "|".
complete_words() {
    local -a COMP_WORDS=(qtu "$@")
    local COMP_CWORD=$#
    local COMP_LINE="${COMP_WORDS[*]}"
    local COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    "$func" qtu "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" \
        2>"$work/complete.err"
    ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd'|'
}
expect() {
    local want=$1 got
    shift
    got=$(complete_words "$@")
    [[ $got == "$want" ]] || fail "completing qtu $(printf '[%s] ' "$@"): got '$got', want '$want'"
    [[ -s $work/complete.err ]] && fail "completing qtu $*: $(cat "$work/complete.err")"
}

: >"$tokens/targets/alpha.target"
: >"$tokens/targets/beta.target"
: >"$tokens/targets/my shop.target"
: >"$tokens/targets/notes.txt"
export QUILLMERE_TOKEN_PATH=$tokens

expect "bsign|bverify|help|info|inspect|ireq|keygen|list|path|sign|strip|verify" ""
expect "verify" ver
expect "bsign|bverify" b
expect "" Ver
for cmd in info strip ireq sign bsign verify bverify inspect; do
    expect "alpha|beta|my shop" "$cmd" ""
    expect "alpha" "$cmd" a
done
expect "my shop" verify 'my\ s'
expect "my shop" ireq "'my s"
expect "alpha|beta|my shop" strip alpha ""
expect "" strip alpha beta ""
expect "" verify alpha ""
expect "" sign alpha ""
expect "verbose" list ""
expect "" list verbose ""
expect "" keygen ""
expect "" Info ""

QUILLMERE_TOKEN_PATH=$work/nowhere expect "" info ""
# The subshell keeps the unset local; its own count decides its status.
# shellcheck disable=SC2030,SC2031
(
    unset QUILLMERE_TOKEN_PATH
    failures=0
    expect "" info ""
    ((failures == 0))
) || failures=$((failures + 1))

# The user's shell options survive a completion.
shopt -s nullglob
shopt -u dotglob
complete_words info "" >/dev/null
shopt -q nullglob || fail "completion turned nullglob off"
shopt -q dotglob && fail "completion left dotglob on"

if ((failures)); then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "install tree complete"
