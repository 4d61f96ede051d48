#!/bin/sh
# Throughput of "qtu bsign" and "qtu bverify" against the floor: the same
# curve work done with blst alone, no step twice (bench/floor.cpp, whose
# header says what each mode does), measured side by side in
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
# Where blst is built twice (ADX and portable, chosen at run time), both
# kinds of figures are given for each build the machine can run: QMTOKEN_ADX=1
# forces the ADX build (valgrind hides ADX from CPUID, so callgrind would
# otherwise measure the portable one), QMTOKEN_ADX=0 the portable one; each
# callgrind profile is checked to hold the forced build's functions alone.
#
# Then the scaling of qtu over the CPUs it may run on: the median wall time
# of N_SCALE requests and tokens per stream on one CPU (taskset -c) and on
# all of them, with the ratio; and the peak memory of 100,000 lines on all
# CPUs (with GNU time), both with the build that CPUID chooses.
#
# Between the two: the single-command latency of "qtu sign" and "qtu verify",
# what one call costs a script, process start included: the median of
# N_LATENCY batches of LATENCY_BATCH runs, and the instruction count of one
# run under callgrind. With QTU_BASELINE naming another qtu program (another
# build), that one runs beside it, batch for batch in alternating order, and
# the ratios compare the two.
#
# Last, what a user of many CPUs compares against: the same N_SCALE lines
# split by hand over one single-CPU process per CPU (taskset), all started
# together, against one qtu on all CPUs, RUNS rounds interleaved, with the
# CPU time each side took (more CPU time: more work; as much CPU time but
# more wall time: CPUs idle).
#
# After them, bverify with its vector path (AVX-512 IFMA) against
# QMTOKEN_SIMD=off on one CPU (N_SIMD tokens, RUNS_SIMD runs each,
# interleaved; skipped with N_SIMD=0), or a word that the CPU has no IFMA.
#
#   bench/bulk.sh [build dir]          default build/default
#   N_CALLGRIND=300 N_WALL=3000 N_SCALE=20000 RUNS=5 bench/bulk.sh /tmp/build
#   N_LATENCY=11 LATENCY_BATCH=20 QTU_BASELINE=/tmp/old/tool/qtu bench/bulk.sh
#
# Needs qtu, bench/gen_bulk and bench/floor built in that directory, taskset,
# and valgrind for the instruction counts (skipped with N_CALLGRIND=0; the
# scaling is skipped with N_SCALE=0).
#
# Last, after the scaling, bench/redeem_bulk.sh: qtu-redeem's stream beside
# bverify on 20,000 fresh tokens (N_REDEEM tokens; N_REDEEM=0 skips it), and
# the requester, qtu-request, against its floor (N_REQUEST=0 skips it).
set -eu

BUILD=${1:-build/default}
N_CALLGRIND=${N_CALLGRIND:-300}
N_WALL=${N_WALL:-3000}
N_SCALE=${N_SCALE:-20000}
RUNS=${RUNS:-5}
BUILD_PATH=chosen
label=""
N_LATENCY=${N_LATENCY:-11}
LATENCY_BATCH=${LATENCY_BATCH:-20}
QTU_BASELINE=${QTU_BASELINE:-}
# The CPUs this shell may run on, one a line (taskset prints ranges).
cpu_ids() {
    taskset -cp $$ | sed 's/.*: *//' | tr ',' '\n' |
        awk -F- '{ last = (NF > 1) ? $2 : $1; for (cpu = $1; cpu <= last; cpu++) print cpu }'
}

# qtu runs pinned to one CPU unless PIN is emptied (the scaling does that):
# the first this shell may run on, which need not be CPU 0.
first_cpu=$(cpu_ids | head -n 1)
PIN="taskset -c $first_cpu"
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
    floor_sign_mult) "$FLOOR" sign_mult "$target" "$2.requests.bin" >"$3" ;;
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
    floor_sign_mult) $cg "$FLOOR" sign_mult "$target" "$2.requests.bin" >/dev/null ;;
    bsign) $PIN $cg "$QTU" bsign bench <"$2.requests" >/dev/null 2>&1 ;;
    floor_verify_*) $cg "$FLOOR" verify "$target" "$2.${1#floor_verify_}.bin" >/dev/null ;;
    floor_batch_*) $cg "$FLOOR" batch "$target" "$2.${1#floor_batch_}.bin" >/dev/null ;;
    bverify_*) $PIN $cg "$QTU" bverify bench <"$2.${1#bverify_}" >/dev/null 2>&1 ;;
    esac
    awk '/Collected :/ { print $NF }' "$work/callgrind.log"
    case $BUILD_PATH in
    adx) other=qtu_noadx_ own=qtu_adx_ ;;
    portable) other=qtu_adx_ own=qtu_noadx_ ;;
    *) return 0 ;;
    esac
    if grep -q "$other" "$work/callgrind.out" || ! grep -q "$own" "$work/callgrind.out"; then
        echo "bulk.sh: $1 under callgrind did not run the $BUILD_PATH build of blst alone" >&2
        return 1
    fi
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
    run floor_sign "$prefix" "$work/floor_sign.out"
    run floor_sign_mult "$prefix" "$work/floor_sign_mult.out"
    [ "$(wc -c <"$work/floor_sign.out")" -eq $((48 * $(wc -l <"$prefix.requests"))) ] || { echo "bulk.sh: floor sign did not answer every request" >&2; return 1; }
    cmp -s "$work/floor_sign.out" "$work/floor_sign_mult.out" || { echo "bulk.sh: floor sign and floor sign_mult answers differ" >&2; return 1; }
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
    echo "checked: bsign answers, both floor signers' answers (the same bytes), bverify digits and blst's batch path agree with the floor (all-bad stream: $bad bad)"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# The goals of one CPU by instructions, against the floor that does no work
# twice (bench/floor.cpp), set for 1,000 lines per stream. All bad: no worse
# than before the affine buckets of bverify's multi-scalar multiplication,
# that is the ratio measured at 6f67c73 against this floor (1,000 tokens,
# callgrind: 1.30 with the ADX build of blst, 1.31 with the portable one).
report() { # <label> <cost function> <prefix> <lines per stream>
    how=$2
    prefix=$3
    sign_goal=1.60 valid_goal=10.7 bad100_goal=6.9
    case $BUILD_PATH in
    portable) allbad_goal=1.31 ;;
    *) allbad_goal=1.30 ;;
    esac
    fs=$($how floor_sign "$prefix")
    bs=$($how bsign "$prefix")
    echo "$1"
    printf '  bsign / floor                 %s   (goal >= %s; floor %s, bsign %s)\n' "$(ratio "$fs" "$bs")" "$sign_goal" "$fs" "$bs"
    fm=$($how floor_sign_mult "$prefix")
    printf '  bsign / floor with blst_p1_mult (recorded)  %s   (floor %s)\n' "$(ratio "$fm" "$bs")" "$fm"
    for stream in valid bad100 allbad; do
        fv=$($how "floor_verify_$stream" "$prefix")
        bv=$($how "bverify_$stream" "$prefix")
        case $stream in valid) label="all valid   " goal=$valid_goal ;; bad100) label="1 in 100 bad" goal=$bad100_goal ;; allbad) label="all bad     " goal=$allbad_goal ;; esac
        printf '  bverify speed-up, %s %s   (goal >= %s; floor %s, bverify %s)\n' "$label" "$(ratio "$fv" "$bv")" "$goal" "$fv" "$bv"
        bb=$($how "floor_batch_$stream" "$prefix")
        printf '    blst batch path / bverify    %s   (blst batch path %s)\n' "$(ratio "$bb" "$bv")" "$bb"
    done
}

# The builds of blst to measure: both where qtu holds both and this CPU has
# ADX and BMI2, the portable one alone where it lacks them, and the one qtu
# holds (an installed blst given as BLST_ROOT) where it holds one.
if nm "$QTU" 2>/dev/null | grep -q qtu_noadx_; then
    if grep -qw adx /proc/cpuinfo && grep -qw bmi2 /proc/cpuinfo; then
        paths="adx portable"
    else
        paths="portable"
    fi
else
    paths="chosen"
fi

# use_path <adx|portable|chosen>: the runs that follow take that build of
# blst; chosen leaves the choice to the program.
use_path() {
    BUILD_PATH=$1
    case $1 in
    adx) QMTOKEN_ADX=1 label=", ADX build of blst" ;;
    portable) QMTOKEN_ADX=0 label=", portable build of blst" ;;
    *) unset QMTOKEN_ADX; label="" ;;
    esac
    [ -z "${QMTOKEN_ADX+set}" ] || export QMTOKEN_ADX
}

echo "machine: $(nproc) cores; $(uname -m)"
if [ "$N_CALLGRIND" -gt 0 ]; then
    command -v valgrind >/dev/null || { echo "bulk.sh: valgrind not found (N_CALLGRIND=0 skips it)" >&2; exit 1; }
    "$GEN" inputs "$target" "$N_CALLGRIND" "$work/cg"
    for path in $paths; do
        use_path "$path"
        check_outputs "$work/cg"
        report "instructions (callgrind, $N_CALLGRIND requests / tokens per stream$label):" instructions "$work/cg" "$N_CALLGRIND"
    done
fi
if [ "$N_WALL" -gt 0 ]; then
    "$GEN" inputs "$target" "$N_WALL" "$work/wall"
    for path in $paths; do
        use_path "$path"
        check_outputs "$work/wall"
        report "median wall time (ns) of $RUNS runs, $N_WALL requests / tokens per stream$label:" wall "$work/wall" "$N_WALL"
    done
fi
# The scaling and the memory with the build that CPUID chooses.
use_path chosen

# Median of the numbers in a file, one a line.
median_of() {
    sort -n "$1" | awk '{ t[NR] = $1 } END { print (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2 }'
}

# Median of the ratios line by line of two files of numbers.
median_ratio() {
    paste "$1" "$2" | awk '{ print $1 / $2 }' >"$work/ratios"
    median_of "$work/ratios"
}

# latency_batch <program> <command> <argument>: mean wall time in ns of
# LATENCY_BATCH runs of one command, the clock read once around them.
latency_batch() {
    start=$(now_ns)
    i=0
    while [ $i -lt "$LATENCY_BATCH" ]; do
        "$1" "$2" bench "$3" >/dev/null
        i=$((i + 1))
    done
    end=$(now_ns)
    echo $(((end - start) / LATENCY_BATCH))
}

if [ "$N_LATENCY" -gt 0 ]; then
    "$GEN" inputs "$target" 1 "$work/one"
    request=$(cat "$work/one.requests")
    token=$(cat "$work/one.valid")
    programs="qtu"
    [ -z "$QTU_BASELINE" ] || programs="qtu baseline"
    for tag in $programs; do
        program=$QTU
        [ "$tag" = qtu ] || program=$QTU_BASELINE
        [ -x "$program" ] || { echo "bulk.sh: $program is not a program" >&2; exit 1; }
        [ "$("$program" sign bench "$request")" = "$(cat "$work/one.signatures")" ] ||
            { echo "bulk.sh: $program sign answers a wrong signature" >&2; exit 1; }
        [ "$("$program" verify bench "$token")" = "Verified!" ] ||
            { echo "bulk.sh: $program verify does not verify a valid token" >&2; exit 1; }
        : >"$work/latency.sign.$tag"
        : >"$work/latency.verify.$tag"
    done
    round=0
    while [ $round -lt "$N_LATENCY" ]; do
        order=$programs
        [ $((round % 2)) -eq 0 ] || order=$(echo "$programs" | awk '{ for (i = NF; i > 0; i--) printf "%s ", $i }')
        for tag in $order; do
            program=$QTU
            [ "$tag" = qtu ] || program=$QTU_BASELINE
            latency_batch "$program" sign "$request" >>"$work/latency.sign.$tag"
            latency_batch "$program" verify "$token" >>"$work/latency.verify.$tag"
        done
        round=$((round + 1))
    done
    ms() { awk -v ns="$1" 'BEGIN { printf "%.3f", ns / 1e6 }'; }
    echo "single-command latency (ms), median of $N_LATENCY batches of $LATENCY_BATCH runs:"
    [ -z "$QTU_BASELINE" ] || echo "  baseline: $QTU_BASELINE"
    for command in sign verify; do
        mine=$(median_of "$work/latency.$command.qtu")
        if [ -n "$QTU_BASELINE" ]; then
            base=$(median_of "$work/latency.$command.baseline")
            printf '  qtu %-7s %8s   (baseline %s; qtu / baseline %s, median of the pairs %s)\n' "$command" \
                "$(ms "$mine")" "$(ms "$base")" "$(ratio "$mine" "$base")" \
                "$(awk -v r="$(median_ratio "$work/latency.$command.qtu" "$work/latency.$command.baseline")" 'BEGIN { printf "%.2f", r }')"
        else
            printf '  qtu %-7s %8s\n' "$command" "$(ms "$mine")"
        fi
    done
    if [ "$N_CALLGRIND" -gt 0 ]; then
        # The ADX build where the machine runs it (valgrind hides ADX).
        use_path "${paths%% *}"
        echo "single-command instructions (callgrind, one run$label):"
        for tag in $programs; do
            program=$QTU
            [ "$tag" = qtu ] || program=$QTU_BASELINE
            cg="valgrind --tool=callgrind --callgrind-out-file=$work/callgrind.out --log-file=$work/callgrind.log"
            $cg "$program" sign bench "$request" >/dev/null
            sign=$(awk '/Collected :/ { print $NF }' "$work/callgrind.log")
            $cg "$program" verify bench "$token" >/dev/null
            verify=$(awk '/Collected :/ { print $NF }' "$work/callgrind.log")
            printf '  %-8s sign %9s   verify %9s\n' "$tag" "$sign" "$verify"
            echo "$sign" >"$work/instructions.sign.$tag"
            echo "$verify" >"$work/instructions.verify.$tag"
        done
        if [ -n "$QTU_BASELINE" ]; then
            printf '  qtu / baseline: sign %s, verify %s\n' \
                "$(ratio "$(cat "$work/instructions.sign.qtu")" "$(cat "$work/instructions.sign.baseline")")" \
                "$(ratio "$(cat "$work/instructions.verify.qtu")" "$(cat "$work/instructions.verify.baseline")")"
        fi
        use_path chosen
    fi
fi

if [ "$N_SCALE" -gt 0 ]; then
cpus=$(nproc)
"$GEN" inputs "$target" "$N_SCALE" "$work/scale"
seconds() { awk -v ns="$1" 'BEGIN { printf "%.3f", ns / 1e9 }'; }
echo "scaling over $cpus CPUs: median wall time (s) of $RUNS runs, $N_SCALE lines per stream"
printf '  %-22s %9s %9s %8s %9s  %s\n' stream "1 CPU" "$cpus CPUs" ratio "per CPU" "goal per CPU"
for what in bsign bverify_valid bverify_bad100 bverify_allbad; do
    PIN="taskset -c $first_cpu"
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

# The redeem stream beside bverify on fresh tokens of its own (N_REDEEM=0
# skips it; bench/redeem_bulk.sh runs it alone).
if [ "${N_REDEEM:-20000}" -gt 0 ]; then
    RUNS=$RUNS "$(dirname "$0")/redeem_bulk.sh" "$BUILD"
fi

# The requester: qtu-request with qtu bsign as its issuer (N_REQUEST=0 skips
# it). Instructions (callgrind, ADX build forced as above where it exists)
# of qtu-request's own process on one CPU, at each count of
# N_REQUEST_CALLGRIND, against the floor's requester (floor request: the
# same work by blst calls one token at a time) on the same answers; the
# issuer runs outside callgrind. Then, on all CPUs, the median wall time of
# RUNS one-go runs against the same runs of its parts one after another
# (--state, bsign on its output, --finish), N_REQUEST_WALL tokens; and the
# peak memory (GNU time) of the one-go run (the issuer's included: an upper
# bound), --state and --finish at N_REQUEST_MEMORY tokens.
N_REQUEST=${N_REQUEST:-1}
N_REQUEST_CALLGRIND=${N_REQUEST_CALLGRIND:-1000 10000}
N_REQUEST_WALL=${N_REQUEST_WALL:-20000}
N_REQUEST_MEMORY=${N_REQUEST_MEMORY:-200000}
REQUEST=$BUILD/request/qtu-request
if [ "$N_REQUEST" -gt 0 ] && [ -x "$REQUEST" ]; then
    echo "requester: qtu-request with qtu bsign as the issuer"
    if [ "$N_CALLGRIND" -gt 0 ]; then
        request_path=chosen
        case " $paths " in *" adx "*) request_path=adx ;; esac
        use_path "$request_path"
        for n in $N_REQUEST_CALLGRIND; do
            "$FLOOR" requests "$target" "$n" | base64 -w 64 >"$work/rq.codes"
            "$QTU" bsign bench <"$work/rq.codes" 2>/dev/null | base64 -d >"$work/rq.answers.bin"
            cg="valgrind --tool=callgrind --callgrind-out-file=$work/callgrind.out --log-file=$work/callgrind.log"
            $cg "$FLOOR" request "$target" "$work/rq.answers.bin" >"$work/rq.digits"
            [ "$(tr -d 0 <"$work/rq.digits" | wc -c)" -eq 0 ] || { echo "bulk.sh: the floor's requester made tokens that do not verify" >&2; exit 1; }
            floor_cost=$(awk '/Collected :/ { print $NF }' "$work/callgrind.log")
            $PIN $cg "$REQUEST" bench "$n" -- "$QTU" bsign bench >"$work/rq.tokens" 2>/dev/null
            request_cost=$(awk '/Collected :/ { print $NF }' "$work/callgrind.log")
            made=$(grep -c . "$work/rq.tokens")
            [ "$made" -eq "$n" ] || { echo "bulk.sh: qtu-request made $made of $n tokens" >&2; exit 1; }
            printf '  instructions, %s tokens%s: floor / qtu-request %s   (goal >= 3.5; floor %s, qtu-request %s)\n' \
                "$n" "$label" "$(ratio "$floor_cost" "$request_cost")" "$floor_cost" "$request_cost"
        done
        use_path chosen
    fi
    one_go() { "$REQUEST" bench "$N_REQUEST_WALL" -- "$QTU" bsign bench >"$work/rq.tokens" 2>/dev/null; }
    in_parts() {
        rm -f "$work/rq.state"
        "$REQUEST" bench "$N_REQUEST_WALL" --state "$work/rq.state" >"$work/rq.codes"
        "$QTU" bsign bench <"$work/rq.codes" >"$work/rq.answers" 2>/dev/null
        "$REQUEST" --finish "$work/rq.state" <"$work/rq.answers" >"$work/rq.tokens" 2>/dev/null
    }
    : >"$work/rq.times.go"
    : >"$work/rq.times.parts"
    i=0
    while [ $i -lt "$RUNS" ]; do
        start=$(now_ns); one_go; end=$(now_ns); echo $((end - start)) >>"$work/rq.times.go"
        start=$(now_ns); in_parts; end=$(now_ns); echo $((end - start)) >>"$work/rq.times.parts"
        i=$((i + 1))
    done
    go=$(sort -n "$work/rq.times.go" | awk '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)] }')
    parts=$(sort -n "$work/rq.times.parts" | awk '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)] }')
    printf '  wall time, %s tokens on %s CPUs, median of %s: one go %s s, in parts %s s, one go / parts %s   (goal <= 1.1)\n' \
        "$N_REQUEST_WALL" "$(nproc)" "$RUNS" "$(seconds "$go")" "$(seconds "$parts")" "$(ratio "$go" "$parts")"
    if [ -x /usr/bin/time ]; then
        n=$N_REQUEST_MEMORY
        /usr/bin/time -o "$work/rss.go" -f %M "$REQUEST" bench "$n" -- "$QTU" bsign bench >/dev/null 2>&1
        rm -f "$work/rq.state"
        /usr/bin/time -o "$work/rss.state" -f %M "$REQUEST" bench "$n" --state "$work/rq.state" >"$work/rq.codes" 2>/dev/null
        "$QTU" bsign bench <"$work/rq.codes" >"$work/rq.answers" 2>/dev/null
        /usr/bin/time -o "$work/rss.finish" -f %M "$REQUEST" --finish "$work/rq.state" <"$work/rq.answers" >/dev/null 2>&1
        printf '  peak memory, %s tokens: one go (with the issuer) %s KiB, --state %s KiB, --finish %s KiB (goal < 65536)\n' \
            "$n" "$(cat "$work/rss.go")" "$(cat "$work/rss.state")" "$(cat "$work/rss.finish")"
    fi
fi

# All CPUs against the same input split by hand: one single-CPU process per
# CPU this script may run on, each on its own consecutive share of the lines,
# all started together, timed until the last one ends. The answers put
# together must be those of one process. Rounds alternate which goes first;
# by hand / all above 1 means one qtu on all CPUs is the faster.

# split_input <file> <parts> <prefix> <suffix>: writes <prefix>.<k>.<suffix>,
# k from 0, consecutive shares as even as the lines allow.
split_input() {
    awk -v parts="$2" -v prefix="$3" -v suffix="$4" -v total="$(wc -l <"$1")" '
        { part = int((NR - 1) * parts / total)
          if (NR == 1 || part != last) { if (NR > 1) close(name); name = prefix "." part "." suffix; last = part }
          print > name }' "$1"
}

# cpu_mark <file>: the CPU time (user + system) of every child this shell
# has waited for so far, as the shell's "times" prints it; it must run in
# this shell itself, as a subshell counts only its own children. cpu_ms
# <before> <after>: the milliseconds of CPU time between two marks. A side
# that takes more CPU time than the other did more work; one that takes as
# much but more wall time left CPUs idle.
cpu_mark() { times >"$1"; }
cpu_ms() {
    awk 'FNR == 2 { t = 0
                    for (i = 1; i <= 2; i++) { m = index($i, "m"); s = substr($i, m + 1); sub(/s$/, "", s); t += substr($i, 1, m - 1) * 60 + s }
                    if (FILENAME == ARGV[1]) before = t; else after = t }
         END { printf "%d\n", (after - before) * 1000 + 0.5 }' "$1" "$2"
}

# run_by_hand <what>: one process per CPU on its share, until all have ended.
run_by_hand() {
    k=0
    for cpu in $split_cpus; do
        (
            PIN="taskset -c $cpu"
            run "$1" "$work/hand.$k" "$work/hand.$k.out"
        ) &
        k=$((k + 1))
    done
    wait
}

split_cpus=$(cpu_ids)
parts=$(echo "$split_cpus" | wc -l)
if [ "$N_SCALE" -lt "$parts" ]; then
    echo "split by hand not measured: N_SCALE=$N_SCALE is fewer lines than the $parts CPUs"
else
    echo "all $parts CPUs against the lines split by hand over $parts single-CPU processes:"
    echo "  median wall time (s) of $RUNS rounds, $N_SCALE lines per stream"
    echo "  and the median CPU time (s, user + system, every process) of the same rounds"
    printf '  %-22s %9s %9s %14s %16s  %-5s %9s %9s\n' stream "all CPUs" "by hand" "by hand / all" "median of pairs" goal \
        "CPU all" "CPU hand"
    for what in bsign bverify_valid bverify_bad100 bverify_allbad; do
        case $what in
        bsign) stream=requests label="bsign" ;;
        bverify_valid) stream=valid label="bverify all valid" ;;
        bverify_bad100) stream=bad100 label="bverify 1 in 100 bad" ;;
        bverify_allbad) stream=allbad label="bverify all bad" ;;
        esac
        split_input "$work/scale.$stream" "$parts" "$work/hand" "$stream"
        PIN=""
        run "$what" "$work/scale" "$work/all.out"
        run_by_hand "$what"
        : >"$work/together"
        k=0
        while [ $k -lt "$parts" ]; do
            if [ "$what" = bsign ]; then
                cat "$work/hand.$k.out" >>"$work/together"
            else
                [ "$(head -n 1 "$work/hand.$k.out")" = "$(head -n 1 "$work/all.out")" ] ||
                    { echo "bulk.sh: $what first line differs in share $k" >&2; exit 1; }
                tail -n +2 "$work/hand.$k.out" >>"$work/together"
            fi
            k=$((k + 1))
        done
        if [ "$what" = bsign ]; then
            cp "$work/all.out" "$work/whole"
        else
            tail -n +2 "$work/all.out" >"$work/whole"
        fi
        cmp -s "$work/together" "$work/whole" ||
            { echo "bulk.sh: $what answers split by hand differ from one process's" >&2; exit 1; }
        : >"$work/times.all"
        : >"$work/times.hand"
        : >"$work/cpu.all"
        : >"$work/cpu.hand"
        round=0
        while [ $round -lt "$RUNS" ]; do
            for which in all hand; do
                [ $((round % 2)) -eq 0 ] || which=$([ "$which" = all ] && echo hand || echo all)
                cpu_mark "$work/cpu.before"
                start=$(now_ns)
                if [ "$which" = all ]; then run "$what" "$work/scale" "$work/out"; else run_by_hand "$what"; fi
                end=$(now_ns)
                cpu_mark "$work/cpu.after"
                echo $((end - start)) >>"$work/times.$which"
                cpu_ms "$work/cpu.before" "$work/cpu.after" >>"$work/cpu.$which"
            done
            round=$((round + 1))
        done
        all=$(median_of "$work/times.all")
        hand=$(median_of "$work/times.hand")
        printf '  %-22s %9s %9s %14s %16s  %-5s %9s %9s\n' "$label" "$(seconds "$all")" "$(seconds "$hand")" \
            "$(ratio "$hand" "$all")" "$(awk -v r="$(median_ratio "$work/times.hand" "$work/times.all")" 'BEGIN { printf "%.2f", r }')" ">= 1" \
            "$(awk -v ms="$(median_of "$work/cpu.all")" 'BEGIN { printf "%.3f", ms / 1000 }')" \
            "$(awk -v ms="$(median_of "$work/cpu.hand")" 'BEGIN { printf "%.3f", ms / 1000 }')"
    done
fi
fi

# The vector path of bverify (AVX-512 IFMA for the square roots and the
# subgroup checks) against QMTOKEN_SIMD=off on one CPU: N_SIMD tokens per
# stream, RUNS_SIMD runs of each taken in turn, the medians and their ratio,
# on the first CPU this script may run on as the sections above.
# callgrind's figures above are the scalar path's: valgrind hides AVX-512.
N_SIMD=${N_SIMD:-3000}
RUNS_SIMD=${RUNS_SIMD:-7}
[ "$N_SIMD" -gt 0 ] || exit 0
if ! grep -qw avx512ifma /proc/cpuinfo 2>/dev/null; then
    echo "vector path: this CPU has no AVX-512 IFMA, bverify takes the scalar path only: no figure"
    exit 0
fi
"$GEN" inputs "$target" "$N_SIMD" "$work/simd"
simd_run() { # <stream> <on|off> <output>
    if [ "$2" = on ]; then
        env -u QMTOKEN_SIMD taskset -c "$first_cpu" "$QTU" bverify bench <"$work/simd.$1" >"$3" 2>/dev/null
    else
        QMTOKEN_SIMD=off taskset -c "$first_cpu" "$QTU" bverify bench <"$work/simd.$1" >"$3" 2>/dev/null
    fi
}
median() { sort -n "$1" | awk '{ t[NR] = $1 } END { print (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2 }'; }
echo "vector path: median wall time (ms) of $RUNS_SIMD interleaved runs on one CPU, $N_SIMD tokens per stream"
printf '  %-22s %9s %9s %8s  %s\n' stream default "SIMD off" speed-up goal
for stream in valid bad100 allbad; do
    simd_run "$stream" on "$work/simd.on"
    simd_run "$stream" off "$work/simd.off"
    cmp -s "$work/simd.on" "$work/simd.off" || { echo "bulk.sh: bverify answers differ with QMTOKEN_SIMD=off on $stream" >&2; exit 1; }
    : >"$work/times.on"
    : >"$work/times.off"
    i=0
    while [ $i -lt "$RUNS_SIMD" ]; do
        for mode in on off; do
            start=$(now_ns)
            simd_run "$stream" "$mode" "$work/simd.$mode"
            end=$(now_ns)
            echo $((end - start)) >>"$work/times.$mode"
        done
        i=$((i + 1))
    done
    on=$(median "$work/times.on")
    off=$(median "$work/times.off")
    case $stream in valid) label="bverify all valid" goal=">= 1.5" ;; bad100) label="bverify 1 in 100 bad" goal="-" ;; allbad) label="bverify all bad" goal="-" ;; esac
    printf '  %-22s %9s %9s %8s  %s\n' "$label" "$(awk -v ns="$on" 'BEGIN { printf "%.1f", ns / 1e6 }')" \
        "$(awk -v ns="$off" 'BEGIN { printf "%.1f", ns / 1e6 }')" "$(ratio "$off" "$on")" "$goal"
done
