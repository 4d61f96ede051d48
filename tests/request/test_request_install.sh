#!/bin/bash
# Installs a build tree into a fresh prefix and tries what qtu-request brings:
# the program (a whole exchange with the installed qtu), its manual page and
# its bash completion.
#
#   test_request_install.sh CMAKE BUILD_DIR CONFIG DOC_SOURCE_DIR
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

program=$prefix/bin/qtu-request
[[ -x $program ]] || fail "bin/qtu-request missing or not executable"
usage=$("$program" --help)
[[ $? == 0 && $usage == "Usage: "*"qtu-request [--timeout SECONDS] TARGET COUNT -- COMMAND"* ]] ||
    fail "installed qtu-request --help says '$usage'"
page=$prefix/share/man/man1/qtu-request.1.gz
gzip -dc "$page" 2>/dev/null | cmp -s - "$docsrc/qtu-request.1" ||
    fail "share/man/man1/qtu-request.1.gz missing or not the source page compressed"
completion=$prefix/share/bash-completion/completions/qtu-request
cmp -s "$completion" "$docsrc/qtu.bash-completion" ||
    fail "share/bash-completion/completions/qtu-request missing or not the completion script"

if command -v man >/dev/null; then
    warnings=$(man --warnings -l "$page" 2>&1 >/dev/null)
    [[ -z $warnings ]] || fail "man --warnings on qtu-request.1: $warnings"
    rendered=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
    for section in NAME SYNOPSIS DESCRIPTION "STATE FILE" "EXIT STATUS" ENVIRONMENT EXAMPLES; do
        grep -qx "$section" <<<"$rendered" || fail "qtu-request.1 has no section $section"
    done
else
    echo "man is not installed: manual page checks skipped"
fi

# A whole exchange with the installed programs alone.
export QUILLMERE_TOKEN_PATH=$work/path
mkdir -p "$QUILLMERE_TOKEN_PATH/targets"
"$prefix/bin/qtu" keygen shop >/dev/null 2>&1 || fail "installed qtu keygen failed"
tokens=$(PATH=$prefix/bin:$PATH "$program" shop 50 -- qtu bsign shop 2>"$work/err")
status=$?
[[ $status == 0 ]] || fail "installed qtu-request: status $status, $(cat "$work/err")"
digits=$(printf '%s\n' "$tokens" | "$prefix/bin/qtu" bverify shop | tail -n 1)
[[ $digits == "$(printf '0%.0s' {1..50})" ]] || fail "the tokens do not verify: '$digits'"

# The completion, as bash-completion loads it by the command's name.
. "$completion"
[[ $(complete -p qtu-request 2>/dev/null) == "complete -F _qtu_request qtu-request" ]] ||
    fail "the completion registers no function for qtu-request"
: >"$QUILLMERE_TOKEN_PATH/targets/shelf.target"
: >"$work/shop.state"
complete_words() {
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    # Commands are looked up in the prefix alone, so the machine's PATH adds none.
    PATH=$prefix/bin _qtu_request
    ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
}
while IFS='|' read -r words want; do
    read -ra argv <<<"$words"
    [[ $words == *" " ]] && argv+=("")
    got=$(complete_words "${argv[@]}")
    [[ $got == "$want" ]] || fail "completing '$words': '$got', want '$want'"
done <<EOF_CASES
qtu-request |shelf shop 
qtu-request sho|shop 
qtu-request --f|--finish 
qtu-request --finish $work/shop.s|$work/shop.state 
qtu-request --timeout 5 sh|shelf shop 
qtu-request shop |
qtu-request shop 10 |-- --state 
qtu-request shop 10 --state $work/shop.s|$work/shop.state 
qtu-request shop 10 -- qtu-re|qtu-redeem qtu-request 
qtu-request shop 10 -- qtu bs|
EOF_CASES

((failures == 0)) || exit 1
echo "ok   qtu-request installed with its page and completion"
