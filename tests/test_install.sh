#!/bin/bash
# Installs a build tree into a fresh prefix and tries what was installed:
# the two programs, the manual pages and the bash completion, found by
# bash-completion through XDG_DATA_DIRS. Skips (status 77) after every other
# check where man or bash-completion is missing.
#
#   test_install.sh CMAKE BUILD_DIR CONFIG DOC_SOURCE_DIR
set -u

cmake=$1 build=$2 config=$3 docsrc=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
missing=()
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
rel=share/bash-completion/completions/qtu
cmp -s "$prefix/$rel" "$docsrc/qtu.bash-completion" || fail "$rel is not qtu.bash-completion"
# The manual pages compressed, without name or time in the gzip header.
command -v gzip >/dev/null || missing+=("gzip: the content of the compressed manual pages")
for page in man1/qtu.1 man1/veiltrial.1 man3/libqmtoken.3; do
    rel=share/man/$page.gz
    if [[ ! -f $prefix/$rel ]]; then
        fail "$rel missing"
    elif command -v gzip >/dev/null && ! gzip -dc "$prefix/$rel" | cmp -s - "$docsrc/${page#*/}"; then
        fail "$rel is not $page compressed"
    elif [[ $(od -An -tu1 -j3 -N5 "$prefix/$rel" | tr -s ' ') != " 0 0 0 0 0" ]]; then
        fail "$rel keeps a name or a time in its gzip header"
    fi
done
# The Debian packages' own files stay out of a plain install.
for package in qtu libqmtoken0 libqmtoken-dev; do
    for rel in share/doc/$package/copyright share/doc/$package/changelog.gz; do
        [[ -e $prefix/$rel ]] && fail "a plain install holds $rel"
    done
done
[[ -e $prefix/share/lintian ]] && fail "a plain install holds share/lintian"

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
        warnings=$(man --warnings -l "$prefix/share/man/$page.gz" 2>&1 >/dev/null)
        [[ -z $warnings ]] || fail "man --warnings on $page: $warnings"
    done

    rendered=$(MANWIDTH=200 PAGER=cat MANPAGER=cat LC_ALL=C \
        man -l "$prefix/share/man/man1/qtu.1.gz" 2>/dev/null)
    for section in NAME SYNOPSIS DESCRIPTION COMMANDS ENVIRONMENT FILES \
        "EXIT STATUS" CAVEATS EXAMPLES; do
        grep -qx "$section" <<<"$rendered" || fail "qtu.1 has no section $section"
    done
    # Each command word heads its own entry under COMMANDS.
    entries=$(awk '/^COMMANDS$/ { on = 1; next } /^[A-Z]/ { on = 0 }
                   on && /^       [a-z]/ { print $1 }' <<<"$rendered" |
        LC_ALL=C sort | paste -sd' ')
    want="bsign bverify help info inspect ireq keygen list path sign strip verify"
    [[ $entries == "$want" ]] || fail "qtu.1 COMMANDS entries: '$entries'"
else
    missing+=("man (Debian's man-db): manual page checks")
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

# A target file: 134 bytes, byte 1 the has_secret_key byte, or fewer bytes.
target_file() {
    local has=$1 size=$2
    { printf '\000'; printf "\\$(printf '%03o' "$has")"; head -c $((size - 2)) /dev/zero; } |
        head -c "$size"
}
target_file 1 134 >"$tokens/targets/alpha.target"
target_file 0 134 >"$tokens/targets/beta.target"
target_file 1 134 >"$tokens/targets/my shop.target"
target_file 5 134 >"$tokens/targets/odd.target"     # strip takes it, signing does not
target_file 1 133 >"$tokens/targets/short.target"   # damaged: no target at all
mkfifo "$tokens/targets/pipe.target"
: >"$tokens/targets/notes.txt"
export QUILLMERE_TOKEN_PATH=$tokens
all="alpha|beta|my shop|odd|pipe|short"

expect "bsign|bverify|help|info|inspect|ireq|keygen|list|path|sign|strip|verify" ""
expect "verify" ver
expect "bsign|bverify" b
expect "" Ver
for cmd in info ireq verify bverify inspect; do
    expect "$all" "$cmd" ""
    expect "alpha" "$cmd" a
done
# Signing and stripping are offered only the targets that hold a secret key.
for cmd in sign bsign; do
    expect "alpha|my shop" "$cmd" ""
    expect "alpha" "$cmd" a
    expect "" "$cmd" b
done
expect "alpha|my shop|odd" strip ""
expect "my shop" sign 'my\ s'
expect "my shop" verify 'my\ s'
expect "my shop" ireq "'my s"
expect "$all" strip alpha ""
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

# --- bash-completion finds the completion through XDG_DATA_DIRS ----------------
func_line=$(grep -n '^_qtu()$' "$prefix/share/bash-completion/completions/qtu" | cut -d: -f1)
loader=/usr/share/bash-completion/bash_completion
if [[ -f $loader ]]; then
    # extdebug makes declare -F name the file that defined the function.
    found=$(HOME=$work/home XDG_DATA_DIRS=$prefix/share:/usr/local/share:/usr/share \
        bash --norc --noprofile -c '. "$1" && __load_completion qtu && complete -p qtu &&
            shopt -s extdebug && declare -F _qtu' bash "$loader" 2>&1)
    want="complete -F _qtu qtu
_qtu ${func_line:-?} $prefix/share/bash-completion/completions/qtu"
    [[ $found == "$want" ]] ||
        fail "bash-completion with $prefix/share in XDG_DATA_DIRS loaded for qtu: '$found', not '$want'"
else
    missing+=("bash-completion (Debian's bash-completion): the completion loader check")
fi

if ((failures)); then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "install tree complete"
if ((${#missing[@]})); then
    printf 'SKIP: not installed: %s\n' "${missing[@]}"
    exit 77
fi
