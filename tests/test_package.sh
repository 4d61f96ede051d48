#!/usr/bin/env bash
# Makes the Debian package with CPack into a fresh directory and checks it:
# its control fields (Depends found by dpkg-shlibdeps, the shlibs file of
# libqmtoken), the files it holds, and, unpacked with dpkg-deb -x, that
# qtu, veiltrial and the library run from it.
#
#   test_package.sh CPACK BUILD_DIR CONFIG SOURCE_DIR LIBDIR INCLUDEDIR PYTHON
set -u

cpack=$1 build=$2 config=$3 source=$4 libdir=$5 includedir=$6 python=$7
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

args=(-G DEB -B "$work/out" --config "$build/CPackConfig.cmake")
[[ -n $config ]] && args+=(-C "$config")
if ! "$cpack" "${args[@]}" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    echo "FAIL: cpack -G DEB did not succeed" >&2
    exit 1
fi
debs=("$work"/out/qtu_0.1.0_*.deb)
if [[ ${#debs[@]} != 1 || ! -f ${debs[0]} ]]; then
    echo "FAIL: cpack made no single qtu_0.1.0_*.deb: $(ls "$work/out")" >&2
    exit 1
fi
deb=${debs[0]}

# --- control ----------------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == qtu ]] || fail "Package is '$(field Package)'"
[[ $(field Version) == 0.1.0 ]] || fail "Version is '$(field Version)'"
[[ $(field Architecture) == "$(dpkg --print-architecture)" ]] ||
    fail "Architecture is '$(field Architecture)'"
[[ -n $(field Maintainer) ]] || fail "no Maintainer"
[[ $(field Description) == "Anonymous credit tokens by blind BLS signatures over BLS12-381"* ]] ||
    fail "Description is '$(field Description)'"
depends=$(field Depends)
[[ ", $depends," =~ ,\ libc6[\ ,] ]] || fail "Depends does not name libc6: '$depends'"
[[ ", $depends," == *", qtu"[\ ,]* ]] && fail "the package depends on itself: '$depends'"
shlibs=$(dpkg-deb -I "$deb" shlibs 2>&1)
[[ $shlibs == "libqmtoken 0 qtu (>= 0.1.0)" ]] || fail "shlibs is '$shlibs'"

# --- contents ---------------------------------------------------------------
dpkg-deb -x "$deb" "$work/root" || { echo "FAIL: dpkg-deb -x" >&2; exit 1; }
usr=$work/root/usr
declare -A from_source=(
    [share/man/man1/qtu.1]=doc/qtu.1
    [share/man/man1/veiltrial.1]=doc/veiltrial.1
    [share/man/man3/libqmtoken.3]=doc/libqmtoken.3
    [share/bash-completion/completions/qtu]=doc/qtu.bash-completion
    [$includedir/qmtoken.h]=token/qmtoken.h
    [$includedir/qmtoken_batch.h]=token/qmtoken_batch.h
)
for rel in "${!from_source[@]}"; do
    if [[ ! -f $usr/$rel ]]; then
        fail "usr/$rel missing"
    elif ! cmp -s "$usr/$rel" "$source/${from_source[$rel]}"; then
        fail "usr/$rel differs from ${from_source[$rel]}"
    fi
done
[[ -f $usr/$includedir/qmtoken_version.h ]] || fail "usr/$includedir/qmtoken_version.h missing"
for rel in bin/qtu bin/veiltrial; do
    [[ -f $usr/$rel && -x $usr/$rel ]] || fail "usr/$rel missing or not executable"
done
for rel in libqmtoken.so.0.1.0 libqmtoken.a pkgconfig/qmtoken.pc \
    cmake/qmtoken/qmtokenConfig.cmake cmake/qmtoken/qmtokenTargets.cmake; do
    [[ -f $usr/$libdir/$rel ]] || fail "usr/$libdir/$rel missing"
done
[[ $(readlink "$usr/$libdir/libqmtoken.so.0") == libqmtoken.so.0.1.0 ]] ||
    fail "usr/$libdir/libqmtoken.so.0 is not a link to libqmtoken.so.0.1.0"
[[ $(readlink "$usr/$libdir/libqmtoken.so") == libqmtoken.so.0 ]] ||
    fail "usr/$libdir/libqmtoken.so is not a link to libqmtoken.so.0"

# --- the unpacked programs and library run ------------------------------------
mkdir -p "$work/tokens/targets"
QUILLMERE_TOKEN_PATH=$work/tokens "$usr/bin/qtu" help >"$work/help.out" 2>"$work/help.err"
status=$?
[[ $status == 0 ]] || fail "unpacked qtu help ended with status $status"
first=$(head -n 1 "$work/help.out")
[[ $first == "Quillmere Token Utility (qtu)" ]] || fail "unpacked qtu help begins with '$first'"
[[ -s $work/help.err ]] && fail "unpacked qtu help wrote to standard error"

"$usr/bin/veiltrial" >"$work/veil.out" 2>&1
status=$?
[[ $status == 0 ]] || fail "unpacked veiltrial ended with status $status"
last=$(tail -n 1 "$work/veil.out")
[[ $last == "Verified!" ]] || fail "unpacked veiltrial ends with '$last'"

"$python" "$source/tests/installed/ctypes_check.py" "$usr/$libdir/libqmtoken.so.0" \
    "$source/tests/data/token-scheme.txt" >"$work/ctypes.out" 2>&1 ||
    fail "the unpacked library failed the known answers: $(cat "$work/ctypes.out")"

if ((failures)); then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "package $(basename "$deb") complete; Depends: $depends"
