#!/usr/bin/env bash
# The recipe of doc/operations.md for spreading a stream: GNU parallel cuts
# standard input into blocks of whole lines, runs "qtu bsign" or "qtu bverify"
# on each and prints the answers in input order; each bverify job's first line is cut
# off and the whole run's first line written once. On a few thousand mixed
# lines the spread answers must equal one process's, byte for byte, and the
# answers the inputs were made to get.
#
#   test_parallel.sh QTU GEN_BULK
# Exit status 77 (a skip) where GNU parallel is not installed.
set -u

qtu=$1 gen_bulk=$2
if ! parallel --version 2>/dev/null | grep -q '^GNU parallel'; then
    echo "SKIP: GNU parallel is not installed (Debian package parallel); recipe not tried"
    exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# The recipe calls qtu by name, as the guide does.
mkdir "$work/bin"
ln -s "$(cd "$(dirname "$qtu")" && pwd)/$(basename "$qtu")" "$work/bin/qtu"
export PATH=$work/bin:$PATH
export QUILLMERE_TOKEN_PATH=$work/store
mkdir -p "$QUILLMERE_TOKEN_PATH/targets"
qtu keygen shop 128/256 5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a \
    >/dev/null || { echo "FAIL: qtu keygen" >&2; exit 1; }
count=2500
"$gen_bulk" inputs "$QUILLMERE_TOKEN_PATH/targets/shop.target" "$count" "$work/gen" 11 ||
    { echo "FAIL: gen_bulk inputs" >&2; exit 1; }

# Lines that bverify answers 2, 3 and 4, and that bsign refuses.
short=$(head -c 40 "$work/gen.valid")
nul_line=$(printf 'A%.0s' {1..10})~$(printf 'A%.0s' {1..77}) # ~ becomes a zero byte
four=$(printf 'A%.0s' {1..84})====
not_a_point=$(printf 'A%.0s' {1..64})

# tokens: line i is a valid token, a bad one (digit 1) or one of the others,
# in a fixed pattern; expected: the digits they must get.
awk -v count="$count" -v short="$short" -v four="$four" -v nul="$nul_line" \
    -v tokens="$work/tokens.txt" -v expected="$work/expected" '
    FILENAME == ARGV[1] { valid[FNR] = $0; next }
    FILENAME == ARGV[2] { bad[FNR] = $0; next }
    END {
        for (i = 1; i <= count; ++i) {
            k = i % 9
            if (k == 1) { print bad[i] > tokens; printf "1" > expected }
            else if (k == 4) { print short > tokens; printf "2" > expected }
            else if (k == 7) { print four > tokens; printf "4" > expected }
            else if (k == 8) { print "" > tokens; printf "2" > expected }
            else { print valid[i] > tokens; printf "0" > expected }
            if (i % 97 == 0) { print nul > tokens; printf "3" > expected }
        }
    }' "$work/gen.valid" "$work/gen.allbad"
tr '~' '\000' <"$work/tokens.txt" >"$work/tokens"
# Every request, with a line that is too short and one that is no point
# after every 7th: bsign answers the requests alone, in order.
awk -v short="$short" -v bad="$not_a_point" '
    { print } NR % 7 == 0 { print short; print bad }' "$work/gen.requests" >"$work/requests"

lines=$(wc -l <"$work/tokens")
echo "streams: $lines token lines, $(wc -l <"$work/requests") request lines"

# One process.
qtu bverify shop <"$work/tokens" >"$work/one.out" 2>/dev/null
qtu bsign shop <"$work/requests" >"$work/one.sig" 2>/dev/null

# The recipe, with small blocks so that it takes many jobs.
{
    qtu bverify shop </dev/null
    parallel --pipe --keep-order --will-cite --block 8k --joblog "$work/verify.jobs" \
        'qtu bverify shop | tail -n +2' <"$work/tokens"
} >"$work/spread.out" 2>/dev/null
parallel --pipe --keep-order --will-cite --block 8k --joblog "$work/sign.jobs" \
    'qtu bsign shop' <"$work/requests" >"$work/spread.sig" 2>/dev/null

for log in verify sign; do
    jobs=$(($(wc -l <"$work/$log.jobs") - 1))
    ((jobs >= 10)) || fail "the $log run took $jobs jobs, want at least 10"
    awk 'NR > 1 && $7 != 0 { bad = 1 } END { exit bad }' "$work/$log.jobs" ||
        fail "a $log job ended with a status other than 0"
done

{ echo "Target token length 88"; cat "$work/expected"; } >"$work/want.out"
cmp -s "$work/one.out" "$work/want.out" || fail "one bverify process does not give the expected digits"
cmp -s "$work/spread.out" "$work/one.out" || fail "the spread bverify output differs from one process's"
cmp -s "$work/one.sig" "$work/gen.signatures" || fail "one bsign process does not give the expected signatures"
cmp -s "$work/spread.sig" "$work/one.sig" || fail "the spread bsign output differs from one process's"

if ((failures)); then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "spread over $(($(wc -l <"$work/verify.jobs") - 1)) bverify and $(($(wc -l <"$work/sign.jobs") - 1)) bsign jobs: the same answers as one process"
