#!/usr/bin/env bash
# The programs and the library built alone, as doc/operations.md shows it, in a
# fresh build directory: tests and benchmarks left out, and GoogleTest and
# Google Benchmark made unfindable, so that any use of them fails the
# configure step. The build is then installed and its programs run.
#
#   test_programs_only.sh CMAKE SOURCE_DIR
set -u

cmake=$1 source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

build=$work/build
if ! "$cmake" -S "$source" -B "$build" -DQTU_BUILD_TESTS=OFF -DQTU_BUILD_BENCH=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
    >"$work/configure.log" 2>&1; then
    cat "$work/configure.log" >&2
    echo "FAIL: the configure step without tests and benchmarks did not succeed" >&2
    exit 1
fi
if ! "$cmake" --build "$build" -j2 >"$work/build.log" 2>&1; then
    tail -n 40 "$work/build.log" >&2
    echo "FAIL: the build without tests and benchmarks did not succeed" >&2
    exit 1
fi
for dir in tests bench; do
    [[ -e $build/$dir ]] && fail "the build made $dir/ although it was left out"
done
[[ -e $build/CTestTestfile.cmake ]] && fail "the build registered tests"

"$cmake" --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
    fail "cmake --install: $(cat "$work/install.log")"
mkdir -p "$work/tokens/targets"
first=$(QUILLMERE_TOKEN_PATH=$work/tokens "$work/prefix/bin/qtu" help | head -n 1)
[[ $first == "Quillmere Token Utility (qtu)" ]] || fail "qtu help begins with '$first'"
last=$("$work/prefix/bin/veiltrial" | tail -n 1)
[[ $last == "Verified!" ]] || fail "veiltrial ends with '$last'"
libraries=$(find "$work/prefix" -name 'libqmtoken.so.0' -o -name 'libqmtoken.a' | wc -l)
[[ $libraries == 2 ]] || fail "the install holds $libraries of libqmtoken.so.0 and libqmtoken.a"

if ((failures)); then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "programs and library built and installed without GoogleTest and Google Benchmark"
