#!/bin/sh
# Throughput of the qtu-redeem stream beside qtu bverify on the same
# N_REDEEM fresh valid tokens, on one CPU (taskset -c FIRST) and on MANY CPUs
# (taskset -c FIRST-(FIRST+MANY-1); FIRST is 0 and MANY 8 unless given, at
# most the machine's), with the
# spent-token store on SQLite (a file in the token path) and on PostgreSQL
# over loopback TCP (a private server of tests/redeem/pg_server.sh), for
# stores that already hold each of SIZES records (0, 1 and 10 million unless
# given). A store of a size is filled once by bench/prefill_store, as long
# use fills it, and every measured run starts from a copy of it (SQLite: the
# file copied; PostgreSQL: a database made from it as a template), so every
# token is fresh in every run. Prints, per size, how long the filling took
# and the bytes per record it left (SQLite: the file; PostgreSQL: every
# table of the store's schema with its indexes and TOAST), then the median
# wall time and the median CPU time (user + system, the steadier figure on a
# shared machine) of RUNS runs, the streams taking turns, and each redeem
# stream's throughput as a share of bverify's, by both; then the peak memory
# of 100,000 lines on all CPUs (empty stores); then, under callgrind on one
# CPU (the ADX build forced, QMTOKEN_ADX=1), a redeemer that holds two keys
# (bench --also bench2) on N_TWO_KEYS fresh tokens all of the --also key,
# beside the same stream redeemed with that key alone (goal: at most 1.1x),
# and on a stream with one token in ten of the other key (recorded, no goal).
# N_TWO_KEYS is N_REDEEM, at most 10,000, unless given; 0 skips it; it needs
# valgrind.
#
#   bench/redeem_bulk.sh [build dir]        default build/default
#   N_REDEEM=20000 RUNS=5 bench/redeem_bulk.sh /tmp/build
#   SIZES="0 1000000" MANY=4 FIRST=4 bench/redeem_bulk.sh
#   N_TWO_KEYS=10000 bench/redeem_bulk.sh
#
# Needs qtu, qtu-redeem, bench/gen_bulk and bench/prefill_store built there,
# taskset and GNU time (Debian's time); PostgreSQL's server (Debian's
# postgresql) and psql for its lines, which are skipped with a message
# without them.
set -eu

BUILD=${1:-build/default}
N_REDEEM=${N_REDEEM:-20000}
RUNS=${RUNS:-5}
QTU=$BUILD/tool/qtu
REDEEM=$BUILD/redeem/qtu-redeem
GEN=$BUILD/bench/gen_bulk
PREFILL=$BUILD/bench/prefill_store
SIZES=${SIZES:-0 1000000 10000000}
PG_SERVER=$(cd "$(dirname "$0")/.." && pwd)/tests/redeem/pg_server.sh
IKM=5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a

# A build without SQLite3 or libpq has no qtu-redeem (QTU_BUILD_REDEEM).
if [ ! -e "$REDEEM" ] && [ -x "$QTU" ]; then
    echo "redeem_bulk.sh: skipped, $REDEEM not built (QTU_BUILD_REDEEM)"
    exit 0
fi
for program in "$QTU" "$REDEEM" "$GEN" "$PREFILL"; do
    [ -x "$program" ] || { echo "redeem_bulk.sh: $program not built" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "redeem_bulk.sh: /usr/bin/time (Debian's time) is missing" >&2; exit 1; }

work=$(mktemp -d)
server=
cleanup() {
    [ -z "$server" ] || "$PG_SERVER" stop "$server"
    rm -rf "$work"
}
trap cleanup EXIT INT TERM
QUILLMERE_TOKEN_PATH=$work/path
export QUILLMERE_TOKEN_PATH
unset QUILLMERE_SPENT_STORE
mkdir -p "$QUILLMERE_TOKEN_PATH/targets"
target=$QUILLMERE_TOKEN_PATH/targets/bench.target
"$QTU" keygen bench 128/256 "$IKM" >/dev/null 2>&1 || "$GEN" target "$target" 128 "$IKM"
"$GEN" inputs "$target" "$N_REDEEM" "$work/t"
tokens=$work/t.valid
sqlite_store=$QUILLMERE_TOKEN_PATH/spent.sqlite

uri=
if out=$("$PG_SERVER" start tcp 2>"$work/pg.err") && command -v psql >/dev/null; then
    server=$(echo "$out" | head -n 1)
    uri=$(echo "$out" | tail -n 1)
else
    pg_skipped="PostgreSQL line skipped: $(head -n 1 "$work/pg.err" 2>/dev/null || echo "psql missing")"
fi

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

cpus=$(nproc)
MANY=${MANY:-8}
FIRST=${FIRST:-0}
[ "$MANY" -le "$((cpus - FIRST))" ] || MANY=$((cpus - FIRST))

# The PostgreSQL database of a name (the server's own is "postgres").
database_uri() { echo "$uri" | sed "s#/postgres\$#/$1#"; }
psql_run() { PGOPTIONS="-c client_min_messages=warning" psql -X -q -v ON_ERROR_STOP=1 "$uri" -c "$1" >/dev/null; }

# fill <size>: the stores of that many records that the runs start from, as
# $work/prefill.<size>.sqlite and the database prefill_<size>; the seconds
# each filling took go to $work/filled.<engine>.<size>.
fill() {
    template=$work/prefill.$1.sqlite
    if [ "$1" -gt 0 ]; then
        "$PREFILL" "$template" "$target" "$1" >"$work/prefill.out"
        awk '{ print $(NF - 1) }' "$work/prefill.out" >"$work/filled.sqlite.$1"
    fi
    [ -n "$uri" ] || return 0
    psql_run "DROP DATABASE IF EXISTS prefill_$1"
    psql_run "CREATE DATABASE prefill_$1"
    if [ "$1" -gt 0 ]; then
        "$PREFILL" "$(database_uri "prefill_$1")" "$target" "$1" >"$work/prefill.out"
        awk '{ print $(NF - 1) }' "$work/prefill.out" >"$work/filled.postgres.$1"
    fi
}

# Bytes per record of the filled stores of a size, into $work/bytes.<engine>.
measure_size() {
    if [ "$1" -gt 0 ]; then
        bytes=$(cat "$work/prefill.$1.sqlite"* | wc -c)
        ratio "$bytes" "$1" >"$work/bytes.sqlite"
    fi
    [ -n "$uri" ] && [ "$1" -gt 0 ] || return 0
    bytes=$(psql -X -A -t "$(database_uri "prefill_$1")" -c "SELECT sum(pg_total_relation_size(c.oid)) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname NOT IN ('pg_catalog', 'information_schema', 'pg_toast') AND c.relkind IN ('r', 'm')")
    ratio "$bytes" "$1" >"$work/bytes.postgres"
}

# restore <engine> <size>: the store of the runs made anew from the filled
# one of that size (for 0, an empty one).
restore() {
    case $1 in
    sqlite)
        rm -f "$sqlite_store" "$sqlite_store-wal" "$sqlite_store-shm"
        [ "$2" = 0 ] || cp "$work/prefill.$2.sqlite" "$sqlite_store"
        ;;
    postgres)
        psql_run "DROP DATABASE IF EXISTS run"
        psql_run "CREATE DATABASE run TEMPLATE prefill_$2"
        ;;
    esac
    # The copy's dirty pages written out now, not by the run's first sync.
    sync
}
size=0

# measure <what> <cpus> <output>: one whole process under GNU time; its
# elapsed and CPU seconds go to $work/measured.
measure() {
    pin="taskset -c $FIRST-$((FIRST + $2 - 1))"
    case $1 in
    bverify) command="$QTU bverify bench" ;;
    sqlite) restore sqlite "$size"; command="$REDEEM --store $sqlite_store bench" ;;
    postgres) restore postgres "$size"; command="$REDEEM --store $(database_uri run) bench" ;;
    esac
    /usr/bin/time -o "$work/time" -f "%e %U %S" $pin $command <"$tokens" >"$3" 2>/dev/null
    awk '{ printf "%s %.3f\n", $1, $2 + $3 }' "$work/time" >"$work/measured"
}

median() { sort -n | awk '{ t[NR] = $1 } END { print (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2 }'; }

# The answers must be right before their speed counts: every token 0 from
# bverify and from a redeemer on an empty store, and 5 from the next one.
check() { # <what> <cpus>
    zeros=$(awk -v n="$N_REDEEM" 'BEGIN { s = ""; for (i = 0; i < n; i++) s = s "0"; print s }')
    measure "$1" "$2" "$work/out"
    [ "$(tail -n +2 "$work/out")" = "$zeros" ] || { echo "redeem_bulk.sh: $1 on $2 CPUs did not answer 0 for every token" >&2; exit 1; }
    if [ "$1" != bverify ]; then
        case $1 in sqlite) store=$sqlite_store ;; postgres) store=$(database_uri run) ;; esac
        fives=$(echo "$zeros" | tr 0 5)
        again=$("$REDEEM" --store "$store" bench <"$tokens" 2>/dev/null | tail -n +2)
        [ "$again" = "$fives" ] || { echo "redeem_bulk.sh: $1 redeemed a token twice" >&2; exit 1; }
    fi
}

# The runs of bverify and of each redeem stream take turns, so that a busy
# machine weighs on all of them alike; "wall cpu" medians into $work/<what>.
compare() { # <cpus> <what>...
    cpu_count=$1
    shift
    for what in "$@"; do
        check "$what" "$cpu_count"
        : >"$work/$what.walls"
        : >"$work/$what.cpus"
    done
    i=0
    while [ $i -lt "$RUNS" ]; do
        for what in "$@"; do
            measure "$what" "$cpu_count" /dev/null
            read -r wall cpu <"$work/measured"
            echo "$wall" >>"$work/$what.walls"
            echo "$cpu" >>"$work/$what.cpus"
        done
        i=$((i + 1))
    done
    for what in "$@"; do
        echo "$(median <"$work/$what.walls") $(median <"$work/$what.cpus")" >"$work/$what"
    done
}

echo "redeem stream beside bverify, $N_REDEEM fresh valid tokens, medians of $RUNS runs taking turns (CPUs from $FIRST of $cpus; $(uname -m))"
for size in $SIZES; do
    fill "$size"
    measure_size "$size"
    if [ "$size" -gt 0 ]; then
        line="  store of $size records: SQLite filled in $(cat "$work/filled.sqlite.$size") s, $(cat "$work/bytes.sqlite") bytes per record (goal <= 26 at 10 million)"
        [ -z "$uri" ] || line="$line; PostgreSQL filled in $(cat "$work/filled.postgres.$size") s, $(cat "$work/bytes.postgres") bytes per record (goal <= 90 at 10 million)"
        echo "$line"
    else
        echo "  empty store"
    fi
    printf '  %-24s %5s %9s %9s %12s %12s  %s\n' stream CPUs "wall (s)" "cpu (s)" "share, wall" "share, cpu" goal
    for n in 1 "$MANY"; do
        engines=sqlite
        [ -n "$uri" ] && engines="sqlite postgres"
        compare "$n" bverify $engines
        read -r bw bc <"$work/bverify"
        printf '  %-24s %5s %9s %9s %12s %12s  %s\n' "bverify" "$n" "$bw" "$bc" - - -
        for engine in $engines; do
            read -r ew ec <"$work/$engine"
            case $engine in sqlite) label="qtu-redeem, SQLite" ;; postgres) label="qtu-redeem, PostgreSQL" ;; esac
            goal=">= 0.85"
            [ "$n" = 1 ] || goal=">= 0.7"
            printf '  %-24s %5s %9s %9s %12s %12s  %s\n' "$label" "$n" "$ew" "$ec" "$(ratio "$bw" "$ew")" \
                "$(ratio "$bc" "$ec")" "$goal"
        done
    done
    rm -f "$work/prefill.$size.sqlite"*
    [ -z "$uri" ] || psql_run "DROP DATABASE IF EXISTS run"
    [ -z "$uri" ] || psql_run "DROP DATABASE prefill_$size"
done
size=0
[ -n "$uri" ] || echo "  $pg_skipped"

# Peak memory of 100,000 lines on all CPUs (the tokens repeated: the first
# round is redeemed, the others answered 5).
: >"$work/big"
i=0
while [ $i -lt $(( (100000 + N_REDEEM - 1) / N_REDEEM )) ]; do
    cat "$tokens" >>"$work/big"
    i=$((i + 1))
done
lines=$(wc -l <"$work/big")
for engine in sqlite postgres; do
    case $engine in sqlite) store=$sqlite_store ;; postgres) store=$(database_uri run); [ -n "$uri" ] || continue ;; esac
    [ "$engine" = sqlite ] || psql_run "CREATE DATABASE prefill_0"
    restore "$engine" 0
    /usr/bin/time -o "$work/rss" -f %M "$REDEEM" --store "$store" bench <"$work/big" >/dev/null 2>&1
    printf '  peak memory, qtu-redeem (%s) of %s lines on %s CPUs: %s KiB (goal < 65536)\n' \
        "$engine" "$lines" "$cpus" "$(cat "$work/rss")"
done

# Two keys under callgrind: instructions of one whole process on one CPU.
N_TWO_KEYS=${N_TWO_KEYS:-$((N_REDEEM < 10000 ? N_REDEEM : 10000))}
if [ "$N_TWO_KEYS" -gt 0 ]; then
    if ! command -v valgrind >/dev/null; then
        echo "  two keys skipped: valgrind is missing"
        exit 0
    fi
    "$QTU" keygen bench2 128/256 "$(echo "$IKM" | tr 5a 6c)" >/dev/null 2>&1
    target2=$QUILLMERE_TOKEN_PATH/targets/bench2.target
    "$GEN" inputs "$target" "$N_TWO_KEYS" "$work/k1"
    "$GEN" inputs "$target2" "$N_TWO_KEYS" "$work/k2"
    # One line in ten of the current key, the others of the --also key.
    awk 'NR == FNR { first[FNR] = $0; next } { print (FNR % 10 == 0) ? first[FNR] : $0 }' \
        "$work/k1.valid" "$work/k2.valid" >"$work/mixed"
    instructions() { # <input> <target words>...
        input=$1
        shift
        restore sqlite 0
        QMTOKEN_ADX=1 taskset -c "$FIRST" valgrind --tool=callgrind --callgrind-out-file=/dev/null \
            --log-file="$work/cg.log" "$REDEEM" --store "$sqlite_store" "$@" <"$input" >"$work/cg.out"
        zeros=$(tail -n +2 "$work/cg.out" | tr -d 0 | wc -c)
        [ "$zeros" = 0 ] || { echo "redeem_bulk.sh: a two-key run did not answer 0 for every token" >&2; exit 1; }
        awk '/Collected :/ { print $NF }' "$work/cg.log"
    }
    alone=$(instructions "$work/k2.valid" bench2)
    also=$(instructions "$work/k2.valid" bench --also bench2)
    mixed=$(instructions "$work/mixed" bench --also bench2)
    echo "two keys (callgrind, ADX build, one CPU, SQLite, $N_TWO_KEYS tokens): instructions"
    printf '  %-44s %14s %8s  %s\n' stream instructions share goal
    printf '  %-44s %14s %8s  %s\n' "bench2 alone, its own tokens" "$alone" 1.00 -
    printf '  %-44s %14s %8s  %s\n' "bench --also bench2, tokens of bench2" "$also" \
        "$(ratio "$also" "$alone")" "<= 1.1"
    printf '  %-44s %14s %8s  %s\n' "bench --also bench2, one in ten of bench" "$mixed" \
        "$(ratio "$mixed" "$alone")" "(recorded)"
fi
