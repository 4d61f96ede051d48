#!/bin/bash
# Installs a build tree into a fresh prefix and tries what qtu-redeem brings:
# the program, its manual page, its bash completion and its PostgreSQL
# engine.
#
#   test_redeem_install.sh CMAKE BUILD_DIR CONFIG DOC_SOURCE_DIR
. "$(dirname "$0")/../installed_program.sh"

check_installed_program qtu-redeem "qtu-redeem [--store STORE] TARGET [--also TARGET]... [TOKEN]" \
    NAME SYNOPSIS DESCRIPTION STREAM STORES "EXIT STATUS" CRASHES ENVIRONMENT

export QUILLMERE_TOKEN_PATH=$work/path
mkdir -p "$QUILLMERE_TOKEN_PATH/targets" "$work/stores"
: >"$QUILLMERE_TOKEN_PATH/targets/shop.target"
: >"$QUILLMERE_TOKEN_PATH/targets/shelf.target"
: >"$work/stores/spent.sqlite"
check_completions _qtu_redeem <<EOF_CASES
qtu-redeem |shelf shop 
qtu-redeem sho|shop 
qtu-redeem --s|--store 
qtu-redeem --store $work/stores/sp|$work/stores/spent.sqlite 
qtu-redeem --store x |shelf shop 
qtu-redeem --store=x sh|shelf shop 
qtu-redeem shop |
qtu-redeem -- sh|shelf shop 
EOF_CASES

# The installed qtu-redeem on a PostgreSQL store, through the engine's module
# of the install tree: the known token redeemed once, on a private server
# where PostgreSQL's server programs are installed.
here=$(dirname "$0")
known() { awk -v name="$1" '$1 == name && NF == 2 { print $2 }' "$here/../data/token-scheme.txt"; }
tokens=$work/redeem-path
mkdir -p "$tokens/targets"
QUILLMERE_TOKEN_PATH=$tokens "$prefix/bin/qtu" keygen shop 128/256 "$(known ikm)" >"$work/keygen.out" ||
    fail "installed qtu keygen: $(cat "$work/keygen.out")"
server=$("$here/pg_server.sh" start 2>"$work/pg.err")
case $? in
0)
    dir=$(head -n 1 <<<"$server") uri=$(sed -n 2p <<<"$server")
    for want in "0 Redeemed!" "5 Already redeemed!"; do
        out=$(QUILLMERE_TOKEN_PATH=$tokens "$prefix/bin/qtu-redeem" --store "$uri" shop "$(known token)" 2>&1)
        status=$?
        [[ "$status $out" == "$want" ]] ||
            fail "installed qtu-redeem on PostgreSQL: status $status, '$out', not '$want'"
    done
    "$here/pg_server.sh" stop "$dir"
    ;;
77) echo "$(cat "$work/pg.err"): the PostgreSQL store was not tried" ;;
*) fail "the PostgreSQL server did not start: $(cat "$work/pg.err")" ;;
esac

((failures == 0)) || exit 1
echo "ok   qtu-redeem installed with its page, its completion and its PostgreSQL engine"
