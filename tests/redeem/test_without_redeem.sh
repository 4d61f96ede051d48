#!/usr/bin/env bash
# qtu without the stores' libraries: SQLite3 and libpq made unfindable, the
# configure step leaves qtu-redeem out with a message (its tests too) and
# qtu, veiltrial and the library build and run; QTU_BUILD_REDEEM=ON then
# fails the configure step, naming what is missing.
#
#   test_without_redeem.sh CMAKE SOURCE_DIR
set -u

cmake=$1 source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
unfindable=(-DCMAKE_DISABLE_FIND_PACKAGE_SQLite3=ON -DCMAKE_DISABLE_FIND_PACKAGE_PostgreSQL=ON)
left_out="qtu-redeem left out: SQLite3 (Debian's libsqlite3-dev) and libpq (Debian's libpq-dev) not found"

# With the tests: configured, the redeem tests absent.
if "$cmake" -S "$source" -B "$work/tests" "${unfindable[@]}" -DQTU_BUILD_TESTS=ON \
    -DQTU_BUILD_BENCH=OFF >"$work/tests.log" 2>&1; then
    grep -qF -- "$left_out" "$work/tests.log" || fail "no message that qtu-redeem is left out"
    registered=$(grep -oE 'add_test\(\[=\[(cli_redeem|redeem_[a-z_]+)\]=\]|spent_store_tests' \
        "$work/tests/tests/CTestTestfile.cmake" | sort -u | tr '\n' ' ')
    [[ -z $registered ]] || fail "redeem tests registered without qtu-redeem: $registered"
else
    tail -n 30 "$work/tests.log" >&2
    fail "the configure step with tests and without SQLite3 and libpq did not succeed"
fi

# The programs built and run.
build=$work/build
if ! "$cmake" -S "$source" -B "$build" "${unfindable[@]}" -DQTU_BUILD_TESTS=OFF \
    -DQTU_BUILD_BENCH=OFF >"$work/configure.log" 2>&1; then
    cat "$work/configure.log" >&2
    echo "FAIL: the configure step without SQLite3 and libpq did not succeed" >&2
    exit 1
fi
if ! "$cmake" --build "$build" -j4 >"$work/build.log" 2>&1; then
    tail -n 40 "$work/build.log" >&2
    echo "FAIL: the build without SQLite3 and libpq did not succeed" >&2
    exit 1
fi
[[ -e $build/redeem/qtu-redeem ]] && fail "qtu-redeem was built"
mkdir -p "$work/tokens/targets"
first=$(QUILLMERE_TOKEN_PATH=$work/tokens "$build/tool/qtu" help | head -n 1)
[[ $first == "Quillmere Token Utility (qtu)" ]] || fail "qtu help begins with '$first'"
last=$("$build/walkthrough/veiltrial" | tail -n 1)
[[ $last == "Verified!" ]] || fail "veiltrial ends with '$last'"

# What it installs holds nothing of qtu-redeem: no page or completion of a
# program that is not there.
if "$cmake" --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1; then
    left=$(cd "$work/prefix" && find . -name '*qtu-redeem*' | sort | tr '\n' ' ')
    [[ -z $left ]] || fail "installed without qtu-redeem: $left"
    for installed in bin/qtu share/man/man1/qtu.1.gz share/bash-completion/completions/qtu; do
        [[ -e $work/prefix/$installed ]] || fail "$installed not installed"
    done
else
    tail -n 20 "$work/install.log" >&2
    fail "the install without qtu-redeem did not succeed"
fi

# Asked for by name, it fails the configure step.
if "$cmake" -S "$source" -B "$work/on" "${unfindable[@]}" -DQTU_BUILD_TESTS=OFF \
    -DQTU_BUILD_BENCH=OFF -DQTU_BUILD_REDEEM=ON >"$work/on.log" 2>&1; then
    fail "QTU_BUILD_REDEEM=ON configured without SQLite3 and libpq"
else
    # CMake folds a long message over lines.
    said=$(tr -s ' \n' '  ' <"$work/on.log")
    [[ $said == *"qtu-redeem (QTU_BUILD_REDEEM=ON) needs SQLite3 (Debian's libsqlite3-dev) and libpq (Debian's libpq-dev), not found"* ]] ||
        fail "QTU_BUILD_REDEEM=ON failed without naming what is missing"
fi

if ((failures)); then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "qtu, veiltrial and the library built without SQLite3 and libpq; qtu-redeem left out"
