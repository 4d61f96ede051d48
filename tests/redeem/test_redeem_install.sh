#!/bin/bash
# Installs a build tree into a fresh prefix and tries what qtu-redeem brings:
# the program, its manual page and its bash completion.
#
#   test_redeem_install.sh CMAKE BUILD_DIR CONFIG DOC_SOURCE_DIR
set -u

cmake=$1 build=$2 config=$3 docsrc=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

prefix=$work/prefix
install_args=(--install "$build" --prefix "$prefix")
[[ -n $config ]] && install_args+=(--config "$config")
"$cmake" "${install_args[@]}" >"$work/install.log" 2>&1 || {
    cat "$work/install.log" >&2
    echo "FAIL: cmake --install did not succeed" >&2
    exit 1
}

program=$prefix/bin/qtu-redeem
[[ -x $program ]] || fail "bin/qtu-redeem missing or not executable"
usage=$("$program" --help)
[[ $? == 0 && $usage == "Usage: "*"qtu-redeem [--store STORE] TARGET [--also TARGET]... [TOKEN]"* ]] ||
    fail "installed qtu-redeem --help says '$usage'"
page=$prefix/share/man/man1/qtu-redeem.1.gz
gzip -dc "$page" 2>/dev/null | cmp -s - "$docsrc/qtu-redeem.1" ||
    fail "share/man/man1/qtu-redeem.1.gz missing or not the source page compressed"
completion=$prefix/share/bash-completion/completions/qtu-redeem
cmp -s "$completion" "$docsrc/qtu.bash-completion" ||
    fail "share/bash-completion/completions/qtu-redeem missing or not the completion script"

if command -v man >/dev/null; then
    warnings=$(man --warnings -l "$page" 2>&1 >/dev/null)
    [[ -z $warnings ]] || fail "man --warnings on qtu-redeem.1: $warnings"
    rendered=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
    for section in NAME SYNOPSIS DESCRIPTION STREAM STORES "EXIT STATUS" CRASHES ENVIRONMENT; do
        grep -qx "$section" <<<"$rendered" || fail "qtu-redeem.1 has no section $section"
    done
else
    echo "man is not installed: manual page checks skipped"
fi

# The completion, as bash-completion loads it by the command's name.
. "$completion"
[[ $(complete -p qtu-redeem 2>/dev/null) == "complete -F _qtu_redeem qtu-redeem" ]] ||
    fail "the completion registers no function for qtu-redeem"
export QUILLMERE_TOKEN_PATH=$work/path
mkdir -p "$QUILLMERE_TOKEN_PATH/targets" "$work/stores"
: >"$QUILLMERE_TOKEN_PATH/targets/shop.target"
: >"$QUILLMERE_TOKEN_PATH/targets/shelf.target"
: >"$work/stores/spent.sqlite"
complete_words() {
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _qtu_redeem
    ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
}
while IFS='|' read -r words want; do
    read -ra argv <<<"$words"
    [[ $words == *" " ]] && argv+=("")
    got=$(complete_words "${argv[@]}")
    [[ $got == "$want" ]] || fail "completing '$words': '$got', want '$want'"
done <<EOF_CASES
qtu-redeem |shelf shop 
qtu-redeem sho|shop 
qtu-redeem --s|--store 
qtu-redeem --store $work/stores/sp|$work/stores/spent.sqlite 
qtu-redeem --store x |shelf shop 
qtu-redeem --store=x sh|shelf shop 
qtu-redeem shop |
qtu-redeem -- sh|shelf shop 
EOF_CASES

((failures == 0)) || exit 1
echo "ok   qtu-redeem installed with its page and completion"
