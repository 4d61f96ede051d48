#!/usr/bin/env bash
# Makes the Debian packages with CPack into a fresh directory and checks them:
# the split into packages and what each holds, their control fields (Depends
# found by dpkg-shlibdeps, the shlibs file and the ldconfig trigger of the
# library, descriptions within 80 columns), stripped programs and library
# with their debug information in the -dbgsym packages, lintian's verdict,
# and, unpacked with dpkg-deb -x, that qtu, veiltrial and the library run.
# Skips (status 77) where dpkg-deb, dpkg-shlibdeps or file is missing, and
# after every other check where lintian is.
#
#   test_package.sh CPACK BUILD_DIR CONFIG SOURCE_DIR LIBDIR INCLUDEDIR PYTHON
set -u

cpack=$1 build=$2 config=$3 source=$4 libdir=$5 includedir=$6 python=$7
for tool in dpkg-deb dpkg-shlibdeps file readelf gzip; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: $tool is not installed (Debian's dpkg-dev, file, binutils, gzip)"
        exit 77
    fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

version=0.1.0
arch=$(dpkg --print-architecture)
# The packages and their debug packages; a package more is a line more.
packages=(qtu libqmtoken0 libqmtoken-dev)
debug_packages=(qtu-dbgsym libqmtoken0-dbgsym)

args=(-G DEB -B "$work/out" --config "$build/CPackConfig.cmake")
[[ -n $config ]] && args+=(-C "$config")
if ! "$cpack" "${args[@]}" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    echo "FAIL: cpack -G DEB did not succeed" >&2
    exit 1
fi
made=$(cd "$work/out" && ls -- *.deb *.ddeb 2>/dev/null | LC_ALL=C sort | paste -sd' ')
want=$(for p in "${packages[@]}"; do echo "${p}_${version}_$arch.deb"; done
    for p in "${debug_packages[@]}"; do echo "${p}_${version}_$arch.ddeb"; done)
want=$(LC_ALL=C sort <<<"$want" | paste -sd' ')
if [[ $made != "$want" ]]; then
    echo "FAIL: cpack made '$made', not '$want'" >&2
    exit 1
fi
deb() { echo "$work/out/${1}_${version}_$arch.deb"; }
ddeb() { echo "$work/out/${1}_${version}_$arch.ddeb"; }

# --- control ----------------------------------------------------------------
declare -A section=([qtu]=utils [libqmtoken0]=libs [libqmtoken-dev]=libdevel)
declare -A summary=(
    [qtu]="issue and verify anonymous credit tokens (blind BLS signatures)"
    [libqmtoken0]="library for anonymous credit tokens (blind BLS signatures)"
    [libqmtoken-dev]="library for anonymous credit tokens (development files)"
)
for p in "${packages[@]}"; do
    f=$(deb "$p")
    field() { dpkg-deb -f "$f" "$1"; }
    [[ $(field Package) == "$p" ]] || fail "$p: Package is '$(field Package)'"
    [[ $(field Version) == "$version" ]] || fail "$p: Version is '$(field Version)'"
    [[ $(field Architecture) == "$arch" ]] || fail "$p: Architecture is '$(field Architecture)'"
    [[ $(field Section) == "${section[$p]}" ]] || fail "$p: Section is '$(field Section)'"
    [[ -n $(field Maintainer) ]] || fail "$p: no Maintainer"
    description=$(field Description)
    [[ $(head -n 1 <<<"$description") == "${summary[$p]}" ]] ||
        fail "$p: Description begins with '$(head -n 1 <<<"$description")'"
    (($(wc -l <<<"$description") >= 3)) || fail "$p: no extended description"
    long=$(awk 'length > 80' <<<"$description")
    [[ -z $long ]] || fail "$p: description lines longer than 80 columns: $long"
    # No maintainer scripts: ldconfig runs by trigger.
    scripts=$(dpkg-deb --ctrl-tarfile "$f" | tar -t | grep -E 'post|pre' | paste -sd' ')
    [[ -z $scripts ]] || fail "$p: maintainer scripts $scripts"
done
depends() { dpkg-deb -f "$(deb "$1")" Depends; }
[[ ", $(depends qtu)," =~ ,\ libc6[\ ,] ]] || fail "qtu does not depend on libc6: '$(depends qtu)'"
[[ $(depends qtu) == *libqmtoken* ]] && fail "qtu depends on the library: '$(depends qtu)'"
[[ $(depends libqmtoken0) =~ ^libc6\ \(\>=\ [0-9.]+\)$ ]] ||
    fail "libqmtoken0 depends on '$(depends libqmtoken0)', not on libc6 alone"
[[ $(depends libqmtoken-dev) == "libqmtoken0 (= $version)" ]] ||
    fail "libqmtoken-dev depends on '$(depends libqmtoken-dev)'"
lib=$(deb libqmtoken0)
[[ $(dpkg-deb -I "$lib" shlibs 2>&1) == "libqmtoken 0 libqmtoken0 (>= $version)" ]] ||
    fail "libqmtoken0 shlibs is '$(dpkg-deb -I "$lib" shlibs 2>&1)'"
[[ $(dpkg-deb -I "$lib" triggers 2>&1) == "activate-noawait ldconfig" ]] ||
    fail "libqmtoken0 triggers is '$(dpkg-deb -I "$lib" triggers 2>&1)'"
for p in qtu libqmtoken-dev; do
    dpkg-deb -I "$(deb "$p")" shlibs >/dev/null 2>&1 && fail "$p has a shlibs file"
    dpkg-deb -I "$(deb "$p")" triggers >/dev/null 2>&1 && fail "$p has a triggers file"
done

# --- contents ---------------------------------------------------------------
# Every file of a package, and nothing else ("-> target" for a link).
declare -A holds=(
    [qtu]="usr/bin/qtu usr/bin/veiltrial
           usr/share/bash-completion/completions/qtu
           usr/share/lintian/overrides/qtu
           usr/share/man/man1/qtu.1.gz usr/share/man/man1/veiltrial.1.gz"
    [libqmtoken0]="usr/$libdir/libqmtoken.so.0.1.0
                   usr/$libdir/libqmtoken.so.0->libqmtoken.so.0.1.0"
    [libqmtoken-dev]="usr/$includedir/qmtoken.h usr/$includedir/qmtoken_batch.h
                      usr/$includedir/qmtoken_version.h
                      usr/share/man/man3/libqmtoken.3.gz
                      usr/$libdir/libqmtoken.a usr/$libdir/libqmtoken.so->libqmtoken.so.0
                      usr/$libdir/pkgconfig/qmtoken.pc
                      usr/$libdir/cmake/qmtoken/qmtokenConfig.cmake
                      usr/$libdir/cmake/qmtoken/qmtokenConfigVersion.cmake
                      usr/$libdir/cmake/qmtoken/qmtokenTargets.cmake
                      usr/$libdir/cmake/qmtoken/qmtokenTargets-*.cmake"
)
for p in "${packages[@]}"; do
    mkdir -p "$work/$p"
    dpkg-deb -x "$(deb "$p")" "$work/$p" || { echo "FAIL: dpkg-deb -x $p" >&2; exit 1; }
    got=$(cd "$work/$p" && find . ! -type d | while read -r f; do
        if [[ -L $f ]]; then echo "${f#./}->$(readlink "$f")"; else echo "${f#./}"; fi
    done | LC_ALL=C sort)
    # shellcheck disable=SC2086 # the list is split into words and globbed here
    expected=$(cd "$work/$p" && printf '%s\n' ${holds[$p]} \
        "usr/share/doc/$p/copyright" "usr/share/doc/$p/changelog.gz" | LC_ALL=C sort)
    [[ $got == "$expected" ]] || fail "$p holds:
$got
instead of:
$expected"
    cmp -s "$work/$p/usr/share/doc/$p/copyright" "$source/doc/debian/copyright" ||
        fail "$p: copyright differs from doc/debian/copyright"
    zcat "$work/$p/usr/share/doc/$p/changelog.gz" 2>/dev/null | cmp -s - "$source/doc/debian/changelog" ||
        fail "$p: changelog.gz is not doc/debian/changelog compressed"
done
declare -A from_source=(
    [qtu/usr/share/man/man1/qtu.1.gz]=doc/qtu.1
    [qtu/usr/share/man/man1/veiltrial.1.gz]=doc/veiltrial.1
    [libqmtoken-dev/usr/share/man/man3/libqmtoken.3.gz]=doc/libqmtoken.3
)
for rel in "${!from_source[@]}"; do
    zcat "$work/$rel" 2>/dev/null | cmp -s - "$source/${from_source[$rel]}" ||
        fail "$rel is not ${from_source[$rel]} compressed"
done
for rel in qtu/usr/bin/qtu qtu/usr/bin/veiltrial; do
    [[ -x $work/$rel ]] || fail "$rel is not executable"
done
cmp -s "$work/qtu/usr/share/bash-completion/completions/qtu" "$source/doc/qtu.bash-completion" ||
    fail "the completion differs from doc/qtu.bash-completion"
for rel in qmtoken.h qmtoken_batch.h; do
    cmp -s "$work/libqmtoken-dev/usr/$includedir/$rel" "$source/token/$rel" ||
        fail "usr/$includedir/$rel differs from token/$rel"
done

# --- stripped, with the debug information apart -------------------------------
for p in "${debug_packages[@]}"; do
    mkdir -p "$work/$p"
    dpkg-deb -x "$(ddeb "$p")" "$work/$p" || { echo "FAIL: dpkg-deb -x $p" >&2; exit 1; }
    [[ $(dpkg-deb -f "$(ddeb "$p")" Depends) == "${p%-dbgsym} (= $version)" ]] ||
        fail "$p depends on '$(dpkg-deb -f "$(ddeb "$p")" Depends)'"
done
for rel in qtu/usr/bin/qtu qtu/usr/bin/veiltrial "libqmtoken0/usr/$libdir/libqmtoken.so.0.1.0"; do
    sections=$(LC_ALL=C readelf -S -W "$work/$rel")
    [[ $sections == *" .debug_info "* || $sections == *" .symtab "* ]] &&
        fail "$rel is not stripped"
    id=$(LC_ALL=C readelf -n "$work/$rel" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
    owner=${rel%%/*}
    debug=$work/$owner-dbgsym/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
    if [[ -z $id ]]; then
        fail "$rel has no build ID"
    elif [[ ! -f $debug ]]; then
        fail "$owner-dbgsym holds no debug file for $rel (build ID $id)"
    elif [[ $(LC_ALL=C readelf -S -W "$debug" 2>/dev/null) != *" .debug_info "* ]]; then
        fail "$debug has no debug information"
    fi
done

# --- lintian ----------------------------------------------------------------
lintian_missing=0
if command -v lintian >/dev/null; then
    lintian -I --pedantic --show-overrides "$work"/out/*.deb "$work"/out/*.ddeb \
        >"$work/lintian.out" 2>"$work/lintian.err"
    status=$?
    # Errors and warnings fail; so does an override that lintian did not use.
    bad=$(grep -E '^[EW]: |unused-override|mismatched-override' "$work/lintian.out")
    [[ -z $bad ]] || fail "lintian:
$bad"
    ((status == 0)) || fail "lintian ended with status $status: $(cat "$work/lintian.err")"
    for tag in "spelling-error-in-binary succesfully successfully" \
        "typo-in-manual-page succesfully successfully"; do
        grep -q "^O: qtu: $tag" "$work/lintian.out" || fail "lintian did not override '$tag'"
    done
else
    lintian_missing=1
fi

# --- the unpacked programs and library run ------------------------------------
usr=$work/qtu/usr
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

"$python" "$source/tests/installed/ctypes_check.py" "$work/libqmtoken0/usr/$libdir/libqmtoken.so.0" \
    "$source/tests/data/token-scheme.txt" >"$work/ctypes.out" 2>&1 ||
    fail "the unpacked library failed the known answers: $(cat "$work/ctypes.out")"

if ((failures)); then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "packages complete: ${packages[*]}, ${debug_packages[*]}"
if ((lintian_missing)); then
    echo "SKIP: lintian is not installed (Debian's lintian): the packages were not linted"
    exit 77
fi
lintian_version=$(lintian --version)
echo "$lintian_version: no error, no warning, every override used"
