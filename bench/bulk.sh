#!/bin/sh
# Throughput of "qtu bsign" and "qtu bverify" against the floor: the same
# curve work done with blst alone (bench/floor.cpp), measured side by side in
# one run. Prints, for signing, floor cost / bsign cost (1.0 = as fast as the
# floor), and for checking, floor cost / bverify cost (the speed-up) for an
# all-valid stream, one bad token in 100, and all bad. Each ratio twice:
# by whole-process instruction counts under callgrind (repeatable), and by
# the median wall time of several runs (noisy on shared machines).
#
#   bench/bulk.sh [build dir]          default build/default
#   N_CALLGRIND=300 N_WALL=3000 RUNS=5 bench/bulk.sh /tmp/build
#
# Needs qtu, bench/gen_bulk and bench/floor built in that directory, and
# valgrind for the instruction counts (skipped with N_CALLGRIND=0).
set -eu

BUILD=${1:-build/default}
N_CALLGRIND=${N_CALLGRIND:-300}
N_WALL=${N_WALL:-3000}
RUNS=${RUNS:-5}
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
    bsign) "$QTU" bsign bench <"$2.requests" >"$3" 2>/dev/null ;;
    floor_verify_*) "$FLOOR" verify "$target" "$2.${1#floor_verify_}.bin" >"$3" ;;
    bverify_*) "$QTU" bverify bench <"$2.${1#bverify_}" >"$3" 2>/dev/null ;;
    esac
}

# Instruction count of one whole process under callgrind.
instructions() {
    cg="valgrind --tool=callgrind --callgrind-out-file=$work/callgrind.out --log-file=$work/callgrind.log"
    case $1 in
    floor_sign) $cg "$FLOOR" sign "$target" "$2.requests.bin" >/dev/null ;;
    bsign) $cg "$QTU" bsign bench <"$2.requests" >/dev/null 2>&1 ;;
    floor_verify_*) $cg "$FLOOR" verify "$target" "$2.${1#floor_verify_}.bin" >/dev/null ;;
    bverify_*) $cg "$QTU" bverify bench <"$2.${1#bverify_}" >/dev/null 2>&1 ;;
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
    done
    bad=$(tr -d 0 <"$work/floor.out" | wc -c)
    echo "checked: bsign answers and bverify digits agree with the floor (all-bad stream: $bad bad)"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

report() { # <label> <cost function> <prefix>
    how=$2
    prefix=$3
    fs=$($how floor_sign "$prefix")
    bs=$($how bsign "$prefix")
    echo "$1"
    printf '  bsign / floor                 %s   (goal >= 0.95; floor %s, bsign %s)\n' "$(ratio "$fs" "$bs")" "$fs" "$bs"
    for stream in valid bad100 allbad; do
        fv=$($how "floor_verify_$stream" "$prefix")
        bv=$($how "bverify_$stream" "$prefix")
        case $stream in valid) label="all valid   " goal=6 ;; bad100) label="1 in 100 bad" goal=4 ;; allbad) label="all bad     " goal=0.7 ;; esac
        printf '  bverify speed-up, %s %s   (goal >= %s; floor %s, bverify %s)\n' "$label" "$(ratio "$fv" "$bv")" "$goal" "$fv" "$bv"
    done
}

echo "machine: $(nproc) cores; $(uname -m)"
if [ "$N_CALLGRIND" -gt 0 ]; then
    command -v valgrind >/dev/null || { echo "bulk.sh: valgrind not found (N_CALLGRIND=0 skips it)" >&2; exit 1; }
    "$GEN" inputs "$target" "$N_CALLGRIND" "$work/cg"
    check_outputs "$work/cg"
    report "instructions (callgrind, $N_CALLGRIND requests / tokens per stream):" instructions "$work/cg"
fi
"$GEN" inputs "$target" "$N_WALL" "$work/wall"
check_outputs "$work/wall"
report "median wall time (ns) of $RUNS runs, $N_WALL requests / tokens per stream:" wall "$work/wall"
