#!/bin/sh
# Throughput of the qtu-redeem stream beside qtu bverify on the same
# N_REDEEM fresh valid tokens, in one run: on one CPU (taskset -c 0) and on
# all, with the spent-token store on SQLite (a file in the token path) and on
# PostgreSQL over loopback TCP (a private server of tests/redeem/pg_server.sh).
# Every redeem run starts from an empty store, so every token is redeemed.
# Prints the median wall time and the median CPU time (user + system, the
# steadier figure on a shared machine) of RUNS runs, the streams taking
# turns, and each redeem stream's throughput as a share of bverify's, by
# both; then the peak memory of 100,000 lines on all CPUs; then, under
# callgrind on one CPU (the ADX build forced, QMTOKEN_ADX=1), a redeemer
# that holds two keys (bench --also bench2) on N_TWO_KEYS fresh tokens all of
# the --also key, beside the same stream redeemed with that key alone (goal:
# at most 1.1x), and on a stream with one token in ten of the other key
# (recorded, no goal). N_TWO_KEYS is N_REDEEM, at most 10,000, unless given;
# 0 skips it; it needs valgrind.
#
#   bench/redeem_bulk.sh [build dir]        default build/default
#   N_REDEEM=20000 RUNS=5 bench/redeem_bulk.sh /tmp/build
#   N_TWO_KEYS=10000 bench/redeem_bulk.sh
#
# Needs qtu, qtu-redeem and bench/gen_bulk built there, taskset and GNU time
# (Debian's time); PostgreSQL's server (Debian's postgresql) and psql for its
# line, which is skipped with a message without them.
set -eu

BUILD=${1:-build/default}
N_REDEEM=${N_REDEEM:-20000}
RUNS=${RUNS:-5}
QTU=$BUILD/tool/qtu
REDEEM=$BUILD/redeem/qtu-redeem
GEN=$BUILD/bench/gen_bulk
PG_SERVER=$(cd "$(dirname "$0")/.." && pwd)/tests/redeem/pg_server.sh
IKM=5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a

# A build without SQLite3 or libpq has no qtu-redeem (QTU_BUILD_REDEEM).
if [ ! -e "$REDEEM" ] && [ -x "$QTU" ]; then
    echo "redeem_bulk.sh: skipped, $REDEEM not built (QTU_BUILD_REDEEM)"
    exit 0
fi
for program in "$QTU" "$REDEEM" "$GEN"; do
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

# empty <store>: no spent token recorded.
empty() {
    case $1 in
    sqlite) rm -f "$sqlite_store" "$sqlite_store-wal" "$sqlite_store-shm" ;;
    postgres) psql -X -q "$uri" -c 'DROP TABLE IF EXISTS spent_tokens' >/dev/null 2>&1 ;;
    esac
}

# measure <what> <cpus> <output>: one whole process under GNU time; its
# elapsed and CPU seconds go to $work/measured.
measure() {
    pin=
    [ "$2" = 1 ] && pin="taskset -c 0"
    case $1 in
    bverify) command="$QTU bverify bench" ;;
    sqlite) empty sqlite; command="$REDEEM --store $sqlite_store bench" ;;
    postgres) empty postgres; command="$REDEEM --store $uri bench" ;;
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
        case $1 in sqlite) store=$sqlite_store ;; postgres) store=$uri ;; esac
        fives=$(echo "$zeros" | tr 0 5)
        again=$("$REDEEM" --store "$store" bench <"$tokens" 2>/dev/null | tail -n +2)
        [ "$again" = "$fives" ] || { echo "redeem_bulk.sh: $1 redeemed a token twice" >&2; exit 1; }
    fi
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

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

cpus=$(nproc)
echo "redeem stream beside bverify, $N_REDEEM fresh valid tokens, medians of $RUNS runs taking turns ($cpus CPUs; $(uname -m))"
printf '  %-24s %5s %9s %9s %12s %12s  %s\n' stream CPUs "wall (s)" "cpu (s)" "share, wall" "share, cpu" goal
for cpu_count in 1 all; do
    n=$cpu_count
    [ "$n" = all ] && n=$cpus
    engines=sqlite
    [ "$cpu_count" = all ] && [ -n "$uri" ] && engines="sqlite postgres"
    compare "$cpu_count" bverify $engines
    read -r bw bc <"$work/bverify"
    printf '  %-24s %5s %9s %9s %12s %12s  %s\n' "bverify" "$n" "$bw" "$bc" - - -
    for engine in $engines; do
        read -r ew ec <"$work/$engine"
        case $engine/$cpu_count in
        sqlite/1) label="qtu-redeem, SQLite" goal=">= 0.85" ;;
        sqlite/all) label="qtu-redeem, SQLite" goal=">= 0.7" ;;
        postgres/all) label="qtu-redeem, PostgreSQL" goal=">= 0.5 (loopback TCP)" ;;
        esac
        printf '  %-24s %5s %9s %9s %12s %12s  %s\n' "$label" "$n" "$ew" "$ec" "$(ratio "$bw" "$ew")" \
            "$(ratio "$bc" "$ec")" "$goal"
    done
done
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
    case $engine in sqlite) store=$sqlite_store ;; postgres) store=$uri; [ -n "$uri" ] || continue ;; esac
    empty "$engine"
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
        empty sqlite
        QMTOKEN_ADX=1 taskset -c 0 valgrind --tool=callgrind --callgrind-out-file=/dev/null \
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
