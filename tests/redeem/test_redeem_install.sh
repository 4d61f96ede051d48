#!/bin/bash
# Installs a build tree into a fresh prefix and tries what qtu-redeem brings:
# the program, its manual page and its bash completion.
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

((failures == 0)) || exit 1
echo "ok   qtu-redeem installed with its page and completion"
