#!/usr/bin/env bash
# Runs every fuzz target at the same time for a bounded time each.
#   fuzz/run.sh [SECONDS [BUILD_DIR]]      defaults: 30, build/fuzz
# New inputs go to a scratch corpus; the committed seeds are only read.
# Findings are written to $FUZZ_ARTIFACTS (default: a scratch directory) and
# make the script fail.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
seconds="${1:-30}"
build="${2:-$here/../build/fuzz}/fuzz"
work="$(mktemp -d /tmp/qtu-fuzz-run-XXXXXX)"
artifacts="${FUZZ_ARTIFACTS:-$work/artifacts}"
mkdir -p "$artifacts"
targets=(fuzz_base64 fuzz_token fuzz_points fuzz_target_file fuzz_streams)
targets+=(fuzz_simd)

pids=()
for t in "${targets[@]}"; do
    if [[ ! -x "$build/$t" ]]; then
        echo "missing $build/$t: build with cmake --preset fuzz && cmake --build --preset fuzz" >&2
        exit 2
    fi
    mkdir -p "$work/corpus/$t"
    # A stream loop that stops returning shows up as a timeout finding.
    "$build/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$artifacts/$t-" \
        "$work/corpus/$t" "$here/corpus/$t" >"$work/$t.log" 2>&1 &
    pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
    t="${targets[$i]}"
    if wait "${pids[$i]}"; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log")
        echo "ok   $t: ${seconds} s, ${runs:-?} runs"
    else
        failed=1
        echo "FAIL $t (log: $work/$t.log)"
        grep -E "ERROR|check failed|SUMMARY|Test unit written" "$work/$t.log" | head -20
    fi
done
if ((failed)); then
    echo "findings in $artifacts"
    exit 1
fi
rm -rf "$work"
