#!/bin/bash
# Installs a build tree into a fresh prefix and tries what qtu-request brings:
# the program (a whole exchange with the installed qtu), its manual page and
# its bash completion.
#
#   test_request_install.sh CMAKE BUILD_DIR CONFIG DOC_SOURCE_DIR
. "$(dirname "$0")/../installed_program.sh"

check_installed_program qtu-request "qtu-request [--timeout SECONDS] TARGET COUNT -- COMMAND" \
    NAME SYNOPSIS DESCRIPTION "STATE FILE" "EXIT STATUS" ENVIRONMENT EXAMPLES

# A whole exchange with the installed programs alone.
export QUILLMERE_TOKEN_PATH=$work/path
mkdir -p "$QUILLMERE_TOKEN_PATH/targets"
"$prefix/bin/qtu" keygen shop >/dev/null 2>&1 || fail "installed qtu keygen failed"
tokens=$(PATH=$prefix/bin:$PATH "$program" shop 50 -- qtu bsign shop 2>"$work/err")
status=$?
[[ $status == 0 ]] || fail "installed qtu-request: status $status, $(cat "$work/err")"
digits=$(printf '%s\n' "$tokens" | "$prefix/bin/qtu" bverify shop | tail -n 1)
[[ $digits == "$(printf '0%.0s' {1..50})" ]] || fail "the tokens do not verify: '$digits'"

: >"$QUILLMERE_TOKEN_PATH/targets/shelf.target"
: >"$work/shop.state"
# Commands are looked up in the prefix alone, so the machine's PATH adds none.
check_completions _qtu_request "$prefix/bin" <<EOF_CASES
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
