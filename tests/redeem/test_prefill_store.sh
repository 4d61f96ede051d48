#!/bin/bash
# bench/prefill_store: every key it records is counted under the target's
# key by qtu-redeem --keys, a second filling adds to the first, and its
# usage errors and unreadable targets fail. On SQLite, and on a private
# PostgreSQL server where one can be started (else that half is skipped with
# a message). The recent part of the stores is kept small, so the fillings
# go through merges.
#   test_prefill_store.sh PREFILL_STORE GEN_BULK QTU_REDEEM PG_SERVER
set -u
prefill=$1 gen=$2 redeem=$3 pg_server=$4
work=$(mktemp -d)
server=
cleanup() {
    [ -z "$server" ] || "$pg_server" stop "$server"
    rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

export QUILLMERE_TOKEN_PATH=$work/path QUILLMERE_SPENT_MERGE_RECORDS=1000
mkdir -p "$QUILLMERE_TOKEN_PATH/targets"
target=$QUILLMERE_TOKEN_PATH/targets/fill.target
"$gen" target "$target" 128 1111111111111111111111111111111111111111111111111111111111111111
public_key=$(tail -c 96 "$target" | od -An -v -tx1 | tr -d ' \n')

# expect <status> <stdout prefix> <command...>; exact=1: the whole stdout.
exact=0
expect() {
    want_status=$1 want_out=$2
    shift 2
    out=$("$@" 2>"$work/err")
    status=$?
    [ "$status" = "$want_status" ] || fail "$*: status $status, not $want_status ($(cat "$work/err"))"
    if [ "$exact" = 1 ]; then
        [ "$out" = "$want_out" ] || fail "$*: printed '$out', not '$want_out'"
    else
        case $out in "$want_out"*) ;; *) fail "$*: printed '$out', not '$want_out...'" ;; esac
    fi
}

usage="usage: prefill_store STORE TARGET COUNT [CHUNK]"
for arguments in "" "$work/s" "$work/s $target" "$work/s $target 0" "$work/s $target -5" \
    "$work/s $target 10x" "$work/s $target 10 0" "$work/s $target 10 5 5"; do
    # shellcheck disable=SC2086
    expect 2 "" "$prefill" $arguments
    [ "$(cat "$work/err")" = "$usage" ] || fail "prefill_store $arguments: stderr '$(cat "$work/err")'"
done
head -c 100 "$target" >"$work/short.target"
expect 1 "" "$prefill" "$work/s" "$work/short.target" 10
[ ! -e "$work/s" ] || fail "a refused target made a store"

# fill_and_count <store>: 2,500 then 2,500 more keys, counted by --keys.
fill_and_count() {
    expect 0 "recorded 2500 keys, 2500 fresh, in " "$prefill" "$1" "$target" 2500 1000
    exact=1 expect 0 "$public_key 2500" "$redeem" --store "$1" --keys
    expect 0 "recorded 2500 keys, 2500 fresh, in " "$prefill" "$1" "$target" 2500 700
    exact=1 expect 0 "$public_key 5000" "$redeem" --store "$1" --keys
}

mkdir -m 700 "$work/store"
fill_and_count "$work/store/spent.sqlite"

if out=$("$pg_server" start 2>"$work/pg.err"); then
    server=$(echo "$out" | head -n 1)
    fill_and_count "$(echo "$out" | tail -n 1)"
else
    echo "PostgreSQL half skipped: $(head -n 1 "$work/pg.err")"
fi
[ "$failures" = 0 ] && echo "prefill_store: all checks passed"
[ "$failures" = 0 ]
