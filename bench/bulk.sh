#!/bin/sh
# Throughput of "qtu bsign" and "qtu bverify" against the floor: the same
# curve work done with blst alone (bench/floor.cpp), measured side by side in
# one run, qtu pinned to one CPU as the floor runs on one. Prints, for
# signing, floor cost / bsign cost (1.0 = as fast as the floor), and for
# checking, floor cost / bverify cost (the speed-up) for an all-valid stream,
# one bad token in 100, and all bad. Each ratio twice: by whole-process
# instruction counts under callgrind (repeatable), and by the median wall
# time of several runs (noisy on shared machines). Beside each checking
# ratio, blst's own batch path (floor batch: blst_pairing_chk_n_mul_n_aggr_pk_in_g2
# with random scalars, blst_pairing_finalverify, a failed group checked token
# by token) against bverify: its cost / bverify's (above 1 = bverify cheaper).
#
# Then the scaling of qtu over the CPUs it may run on: the median wall time
# of N_SCALE requests and tokens per stream on one CPU (taskset -c 0) and on
# all of them, with the ratio; and the peak memory of 100,000 lines on all
# CPUs (with GNU time).
#
#   bench/bulk.sh [build dir]          default build/default
#   N_CALLGRIND=300 N_WALL=3000 N_SCALE=20000 RUNS=5 bench/bulk.sh /tmp/build
#
# Needs qtu, bench/gen_bulk and bench/floor built in that directory, taskset,
# and valgrind for the instruction counts (skipped with N_CALLGRIND=0; the
# scaling is skipped with N_SCALE=0).
set -eu

BUILD=${1:-build/default}
N_CALLGRIND=${N_CALLGRIND:-300}
N_WALL=${N_WALL:-3000}
N_SCALE=${N_SCALE:-20000}
RUNS=${RUNS:-5}
# qtu runs pinned to one CPU unless PIN is emptied (the scaling does that).
PIN="taskset -c 0"
QTU=$BUILD/tool/qtu
GEN=$BUILD/bench/gen_bulk
FLOOR=$BUILD/bench/floor
IKM=5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a

for program in "$QTU" "$GEN" "$FLOOR"; do
    [ -x "$program" ] || { echo "bulk.sh: $program not built" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
QUILLMERE_TOKEN_PATH=$work/path
export QUILLMERE_TOKEN_PATH
mkdir -p "$QUILLMERE_TOKEN_PATH/targets"
target=$QUILLMERE_TOKEN_PATH/targets/bench.target
"$QTU" keygen bench 128/256 "$IKM" >/dev/null 2>&1 || true
if [ ! -s "$target" ]; then
    echo "qtu keygen made no target; writing it with gen_bulk"
    "$GEN" target "$target" 128 "$IKM"
fi

# run <what> <input prefix> <output file>: one whole process.
run() {
    case $1 in
    floor_sign) "$FLOOR" sign "$target" "$2.requests.bin" >"$3" ;;
    bsign) $PIN "$QTU" bsign bench <"$2.requests" >"$3" 2>/dev/null ;;
    floor_verify_*) "$FLOOR" verify "$target" "$2.${1#floor_verify_}.bin" >"$3" ;;
    floor_batch_*) "$FLOOR" batch "$target" "$2.${1#floor_batch_}.bin" >"$3" ;;
    bverify_*) $PIN "$QTU" bverify bench <"$2.${1#bverify_}" >"$3" 2>/dev/null ;;
    esac
}

# Instruction count of one whole process under callgrind.
instructions() {
    cg="valgrind --tool=callgrind --callgrind-out-file=$work/callgrind.out --log-file=$work/callgrind.log"
    case $1 in
    floor_sign) $cg "$FLOOR" sign "$target" "$2.requests.bin" >/dev/null ;;
    bsign) $PIN $cg "$QTU" bsign bench <"$2.requests" >/dev/null 2>&1 ;;
    floor_verify_*) $cg "$FLOOR" verify "$target" "$2.${1#floor_verify_}.bin" >/dev/null ;;
    floor_batch_*) $cg "$FLOOR" batch "$target" "$2.${1#floor_batch_}.bin" >/dev/null ;;
    bverify_*) $PIN $cg "$QTU" bverify bench <"$2.${1#bverify_}" >/dev/null 2>&1 ;;
    esac
    awk '/Collected :/ { print $NF }' "$work/callgrind.log"
}

now_ns() { date +%s%N; }

# Median wall time in nanoseconds of RUNS whole-process runs.
wall() {
    i=0
    : >"$work/times"
    while [ $i -lt "$RUNS" ]; do
        start=$(now_ns)
        run "$1" "$2" "$work/out"
        end=$(now_ns)
        echo $((end - start)) >>"$work/times"
        i=$((i + 1))
    done
    sort -n "$work/times" | awk '{ t[NR] = $1 } END { print (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2 }'
}

# The answers must be right before their speed counts.
check_outputs() {
    prefix=$1
    run bsign "$prefix" "$work/bsign.out"
    cmp -s "$work/bsign.out" "$prefix.signatures" || { echo "bulk.sh: bsign answers differ from the expected signatures" >&2; return 1; }
    for stream in valid bad100 allbad; do
        run "floor_verify_$stream" "$prefix" "$work/floor.out"
        run "bverify_$stream" "$prefix" "$work/bverify.out"
        first=$(head -n 1 "$work/bverify.out")
        [ "$first" = "Target token length 88" ] || { echo "bulk.sh: bverify first line is '$first'" >&2; return 1; }
        tail -n +2 "$work/bverify.out" >"$work/digits"
        cmp -s "$work/digits" "$work/floor.out" || { echo "bulk.sh: bverify digits differ from the floor's on $stream" >&2; return 1; }
        run "floor_batch_$stream" "$prefix" "$work/batch.out"
        cmp -s "$work/batch.out" "$work/floor.out" || { echo "bulk.sh: blst's batch path digits differ from the floor's on $stream" >&2; return 1; }
    done
    bad=$(tr -d 0 <"$work/floor.out" | wc -c)
    echo "checked: bsign answers, bverify digits and blst's batch path agree with the floor (all-bad stream: $bad bad)"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

report() { # <label> <cost function> <prefix>
    how=$2
    prefix=$3
    fs=$($how floor_sign "$prefix")
    bs=$($how bsign "$prefix")
    echo "$1"
    printf '  bsign / floor                 %s   (goal >= 1.05; floor %s, bsign %s)\n' "$(ratio "$fs" "$bs")" "$fs" "$bs"
    for stream in valid bad100 allbad; do
        fv=$($how "floor_verify_$stream" "$prefix")
        bv=$($how "bverify_$stream" "$prefix")
        case $stream in valid) label="all valid   " goal=10 ;; bad100) label="1 in 100 bad" goal=6.5 ;; allbad) label="all bad     " goal=1.35 ;; esac
        printf '  bverify speed-up, %s %s   (goal >= %s; floor %s, bverify %s)\n' "$label" "$(ratio "$fv" "$bv")" "$goal" "$fv" "$bv"
        bb=$($how "floor_batch_$stream" "$prefix")
        printf '    blst batch path / bverify    %s   (blst batch path %s)\n' "$(ratio "$bb" "$bv")" "$bb"
    done
}

echo "machine: $(nproc) cores; $(uname -m)"
if [ "$N_CALLGRIND" -gt 0 ]; then
    command -v valgrind >/dev/null || { echo "bulk.sh: valgrind not found (N_CALLGRIND=0 skips it)" >&2; exit 1; }
    "$GEN" inputs "$target" "$N_CALLGRIND" "$work/cg"
    check_outputs "$work/cg"
    report "instructions (callgrind, $N_CALLGRIND requests / tokens per stream):" instructions "$work/cg"
fi
if [ "$N_WALL" -gt 0 ]; then
    "$GEN" inputs "$target" "$N_WALL" "$work/wall"
    check_outputs "$work/wall"
    report "median wall time (ns) of $RUNS runs, $N_WALL requests / tokens per stream:" wall "$work/wall"
fi

[ "$N_SCALE" -gt 0 ] || exit 0
cpus=$(nproc)
"$GEN" inputs "$target" "$N_SCALE" "$work/scale"
seconds() { awk -v ns="$1" 'BEGIN { printf "%.3f", ns / 1e9 }'; }
echo "scaling over $cpus CPUs: median wall time (s) of $RUNS runs, $N_SCALE lines per stream"
printf '  %-22s %9s %9s %8s %9s  %s\n' stream "1 CPU" "$cpus CPUs" ratio "per CPU" "goal per CPU"
for what in bsign bverify_valid bverify_bad100 bverify_allbad; do
    PIN="taskset -c 0"
    run "$what" "$work/scale" "$work/one.out"
    one=$(wall "$what" "$work/scale")
    PIN=""
    run "$what" "$work/scale" "$work/all.out"
    cmp -s "$work/one.out" "$work/all.out" || { echo "bulk.sh: $what answers differ between 1 and $cpus CPUs" >&2; exit 1; }
    all=$(wall "$what" "$work/scale")
    case $what in
    bsign) label="bsign" goal=">= 0.7" ;;
    bverify_valid) label="bverify all valid" goal=">= 0.7" ;;
    bverify_bad100) label="bverify 1 in 100 bad" goal=">= 0.6" ;;
    bverify_allbad) label="bverify all bad" goal="-" ;;
    esac
    r=$(ratio "$one" "$all")
    printf '  %-22s %9s %9s %8s %9s  %s\n' "$label" "$(seconds "$one")" "$(seconds "$all")" "$r" \
        "$(ratio "$r" "$cpus")" "$goal"
done

# Peak memory of 100,000 lines on all CPUs.
if [ -x /usr/bin/time ]; then
    PIN=""
    repeats=$(( (100000 + N_SCALE - 1) / N_SCALE ))
    : >"$work/big.requests"
    : >"$work/big.valid"
    i=0
    while [ $i -lt "$repeats" ]; do
        cat "$work/scale.requests" >>"$work/big.requests"
        cat "$work/scale.valid" >>"$work/big.valid"
        i=$((i + 1))
    done
    lines=$(wc -l <"$work/big.valid")
    /usr/bin/time -o "$work/rss.bsign" -f %M "$QTU" bsign bench <"$work/big.requests" >/dev/null 2>&1
    /usr/bin/time -o "$work/rss.bverify" -f %M "$QTU" bverify bench <"$work/big.valid" >/dev/null 2>&1
    for what in bsign bverify; do
        printf '  peak memory, %s of %s lines on %s CPUs: %s KiB (goal < 65536)\n' "$what" "$lines" "$cpus" "$(cat "$work/rss.$what")"
    done
else
    echo "  peak memory not measured: /usr/bin/time (Debian's time) is missing"
fi
