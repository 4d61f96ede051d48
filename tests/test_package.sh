#!/usr/bin/env bash
# Makes the Debian packages with CPack into a fresh directory and checks them:
# the split into packages and what each holds, their control fields (Depends
# found by dpkg-shlibdeps, the shlibs file and the ldconfig trigger of the
# library, descriptions within 80 columns), stripped programs and library
# with their debug information in the -dbgsym packages, lintian's verdict,
# and, unpacked with dpkg-deb -x, that qtu, veiltrial, qtu-redeem (with its
# PostgreSQL engine's module) and the library run.
# Skips (status 77) where dpkg-deb, dpkg-shlibdeps or file is missing, and
# after every other check where lintian is.
#
#   test_package.sh CPACK BUILD_DIR CONFIG SOURCE_DIR LIBDIR INCLUDEDIR PYTHON PYTHON_DIR
set -u

cpack=$1 build=$2 config=$3 source=$4 libdir=$5 includedir=$6 python=$7 python_dir=$8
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
packages=(qtu qtu-redeem libqmtoken0 libqmtoken-dev python3-qmtoken)
debug_packages=(qtu-dbgsym qtu-redeem-dbgsym libqmtoken0-dbgsym)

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
declare -A section=([qtu]=utils [qtu-redeem]=utils [libqmtoken0]=libs [libqmtoken-dev]=libdevel
    [python3-qmtoken]=python)
declare -A summary=(
    [qtu]="issue and verify anonymous credit tokens (blind BLS signatures)"
    [qtu-redeem]="redeem anonymous credit tokens once against a spent-token store"
    [libqmtoken0]="library for anonymous credit tokens (blind BLS signatures)"
    [libqmtoken-dev]="library for anonymous credit tokens (development files)"
    [python3-qmtoken]="Python module for anonymous credit tokens (blind BLS signatures)"
)
# Maintainer scripts: none (ldconfig runs by trigger), but the Python
# module's prerm that removes the byte code Python wrote beside it.
declare -A maintainer_scripts=([python3-qmtoken]=./prerm)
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
    scripts=$(dpkg-deb --ctrl-tarfile "$f" | tar -t | grep -E 'post|pre' | paste -sd' ')
    [[ $scripts == "${maintainer_scripts[$p]:-}" ]] || fail "$p: maintainer scripts '$scripts'"
done
depends() { dpkg-deb -f "$(deb "$1")" Depends; }
[[ ", $(depends qtu)," =~ ,\ libc6[\ ,] ]] || fail "qtu does not depend on libc6: '$(depends qtu)'"
[[ $(depends qtu) == *libqmtoken* ]] && fail "qtu depends on the library: '$(depends qtu)'"
# The stores' libraries come with qtu-redeem alone.
[[ $(depends qtu) == *libpq* || $(depends qtu) == *libsqlite* ]] &&
    fail "qtu depends on a store's library: '$(depends qtu)'"
for needed in libc6 libpq5 libsqlite3-0; do
    [[ ", $(depends qtu-redeem)," =~ ,\ ${needed}[\ ,] ]] ||
        fail "qtu-redeem does not depend on $needed: '$(depends qtu-redeem)'"
done
[[ $(depends qtu-redeem) == *libqmtoken* ]] &&
    fail "qtu-redeem depends on the library: '$(depends qtu-redeem)'"
[[ $(depends libqmtoken0) =~ ^libc6\ \(\>=\ [0-9.]+\)$ ]] ||
    fail "libqmtoken0 depends on '$(depends libqmtoken0)', not on libc6 alone"
[[ $(depends libqmtoken-dev) == "libqmtoken0 (= $version)" ]] ||
    fail "libqmtoken-dev depends on '$(depends libqmtoken-dev)'"
lib=$(deb libqmtoken0)
[[ $(dpkg-deb -I "$lib" shlibs 2>&1) == "libqmtoken 0 libqmtoken0 (>= $version)" ]] ||
    fail "libqmtoken0 shlibs is '$(dpkg-deb -I "$lib" shlibs 2>&1)'"
[[ $(dpkg-deb -I "$lib" triggers 2>&1) == "activate-noawait ldconfig" ]] ||
    fail "libqmtoken0 triggers is '$(dpkg-deb -I "$lib" triggers 2>&1)'"
[[ $(depends python3-qmtoken) == "libqmtoken0 (= $version), python3" ]] ||
    fail "python3-qmtoken depends on '$(depends python3-qmtoken)'"
dpkg-deb -I "$(deb python3-qmtoken)" prerm | cmp -s - "$source/python/debian/prerm" ||
    fail "the prerm of python3-qmtoken is not python/debian/prerm"
for p in qtu qtu-redeem libqmtoken-dev python3-qmtoken; do
    dpkg-deb -I "$(deb "$p")" shlibs >/dev/null 2>&1 && fail "$p has a shlibs file"
    dpkg-deb -I "$(deb "$p")" triggers >/dev/null 2>&1 && fail "$p has a triggers file"
done

# --- contents ---------------------------------------------------------------
# Every file of a package, and nothing else ("-> target" for a link).
declare -A holds=(
    [qtu]="usr/bin/qtu usr/bin/veiltrial usr/bin/qtu-request
           usr/share/bash-completion/completions/qtu
           usr/share/bash-completion/completions/qtu-request
           usr/share/lintian/overrides/qtu
           usr/share/man/man1/qtu.1.gz usr/share/man/man1/veiltrial.1.gz
           usr/share/man/man1/qtu-request.1.gz"
    [qtu-redeem]="usr/bin/qtu-redeem usr/$libdir/qtu-redeem/postgresql.so
                  usr/share/bash-completion/completions/qtu-redeem
                  usr/share/man/man1/qtu-redeem.1.gz"
    [libqmtoken0]="usr/$libdir/libqmtoken.so.0.1.0
                   usr/$libdir/libqmtoken.so.0->libqmtoken.so.0.1.0"
    [libqmtoken-dev]="usr/$includedir/qmtoken.h usr/$includedir/qmtoken_batch.h
                      usr/$includedir/qmtoken_spent.h usr/$includedir/qmtoken_request.h
                      usr/$includedir/qmtoken_version.h usr/share/man/man3/libqmtoken.3.gz
                      usr/$libdir/libqmtoken.a usr/$libdir/libqmtoken.so->libqmtoken.so.0
                      usr/$libdir/pkgconfig/qmtoken.pc usr/$libdir/pkgconfig/qmtoken-static.pc
                      usr/$libdir/cmake/qmtoken/qmtokenConfig.cmake
                      usr/$libdir/cmake/qmtoken/qmtokenConfigVersion.cmake
                      usr/$libdir/cmake/qmtoken/qmtokenTargets.cmake
                      usr/$libdir/cmake/qmtoken/qmtokenTargets-*.cmake"
    [python3-qmtoken]="usr/$python_dir/qmtoken/__init__.py usr/$python_dir/qmtoken/_library.py
                       usr/$python_dir/qmtoken/_installed.py usr/$python_dir/qmtoken/py.typed usr/$python_dir/qmtoken/request.py"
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
    [qtu/usr/share/man/man1/qtu-request.1.gz]=doc/qtu-request.1
    [qtu-redeem/usr/share/man/man1/qtu-redeem.1.gz]=doc/qtu-redeem.1
    [libqmtoken-dev/usr/share/man/man3/libqmtoken.3.gz]=doc/libqmtoken.3
)
for rel in "${!from_source[@]}"; do
    zcat "$work/$rel" 2>/dev/null | cmp -s - "$source/${from_source[$rel]}" ||
        fail "$rel is not ${from_source[$rel]} compressed"
done
for rel in qtu/usr/bin/qtu qtu/usr/bin/veiltrial qtu/usr/bin/qtu-request qtu-redeem/usr/bin/qtu-redeem; do
    [[ -x $work/$rel ]] || fail "$rel is not executable"
done
for p in qtu qtu-redeem qtu/qtu-request; do
    cmp -s "$work/${p%%/*}/usr/share/bash-completion/completions/${p##*/}" "$source/doc/qtu.bash-completion" ||
        fail "the completion of $p differs from doc/qtu.bash-completion"
done
for rel in __init__.py _library.py py.typed request.py; do
    cmp -s "$work/python3-qmtoken/usr/$python_dir/qmtoken/$rel" "$source/python/qmtoken/$rel" ||
        fail "usr/$python_dir/qmtoken/$rel differs from python/qmtoken/$rel"
done
for rel in qmtoken.h qmtoken_batch.h qmtoken_spent.h qmtoken_request.h; do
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
for rel in qtu/usr/bin/qtu qtu/usr/bin/veiltrial qtu/usr/bin/qtu-request qtu-redeem/usr/bin/qtu-redeem \
    "qtu-redeem/usr/$libdir/qtu-redeem/postgresql.so" "libqmtoken0/usr/$libdir/libqmtoken.so.0.1.0"; do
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
# lintian 2.116 ends with 0 when it reported no hint of the --fail-on
# severities, 2 when it did (overridden hints count too, as --show-overrides
# shows them), and 1 when it could not check a package. The verdict is read
# from the hints; a status of 2 needs errors, warnings or overrides to stand
# for, and any other status than 0 and 2 fails. lintian advises against
# running as root (it says so on standard error), so under root it runs as
# nobody, who can read the packages.
lintian_missing=0
if command -v lintian >/dev/null; then
    run_lintian=(lintian)
    if ((EUID == 0)); then
        if command -v setpriv >/dev/null && id nobody >/dev/null 2>&1; then
            chmod go+rx "$work" "$work/out"
            run_lintian=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups
                env HOME="$work/out" lintian)
        else
            run_lintian=(lintian --allow-root)
        fi
    fi
    # Run from the packages' directory: the test's own one may lie under a
    # directory that nobody cannot enter (a CI clone in a private mktemp -d).
    (cd "$work/out" && "${run_lintian[@]}" -I --pedantic --show-overrides --fail-on error,warning \
        "$work"/out/*.deb "$work"/out/*.ddeb) >"$work/lintian.out" 2>"$work/lintian.err"
    status=$?
    # Errors and warnings fail; so does an override that lintian did not use.
    bad=$(grep -E '^[EW]: |unused-override|mismatched-override' "$work/lintian.out")
    [[ -z $bad ]] || fail "lintian:
$bad"
    if ((status == 2)); then
        grep -qE '^[EWO]: ' "$work/lintian.out" ||
            fail "lintian ended with status 2 but reported no error, warning or override"
    elif ((status != 0)); then
        fail "lintian could not check the packages (status $status): $(cat "$work/lintian.err")"
    fi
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

# The unpacked qtu-redeem spends the known token once, in the default store
# of the token path.
known() { awk -v name="$1" '$1 == name && NF == 2 { print $2 }' "$source/tests/data/token-scheme.txt"; }
QUILLMERE_TOKEN_PATH=$work/tokens "$usr/bin/qtu" keygen shop 128/256 "$(known ikm)" >"$work/keygen.out" ||
    fail "unpacked qtu keygen of the known target: $(cat "$work/keygen.out")"
redeem=$work/qtu-redeem/usr/bin/qtu-redeem
for want in "0 Redeemed!" "5 Already redeemed!"; do
    out=$(QUILLMERE_TOKEN_PATH=$work/tokens "$redeem" shop "$(known token)" 2>&1)
    status=$?
    [[ "$status $out" == "$want" ]] || fail "unpacked qtu-redeem: status $status, '$out', not '$want'"
done
[[ -f $work/tokens/spent.sqlite ]] || fail "unpacked qtu-redeem made no store in the token path"
# For a PostgreSQL store it loads the PostgreSQL engine of its own tree: libpq
# answers that no server is there.
out=$(QUILLMERE_TOKEN_PATH=$work/tokens "$redeem" --store "postgresql://qtu@/postgres?host=$work/no-server" --keys 2>&1)
status=$?
[[ $status == 6 && $out == "Could not open spent-token store: PostgreSQL: connection to server on socket"* ]] ||
    fail "unpacked qtu-redeem on a PostgreSQL store: status $status, '$out'"

"$python" "$source/tests/installed/ctypes_check.py" "$work/libqmtoken0/usr/$libdir/libqmtoken.so.0" \
    "$source/tests/data/token-scheme.txt" >"$work/ctypes.out" 2>&1 ||
    fail "the unpacked library failed the known answers: $(cat "$work/ctypes.out")"

# The module unpacked with the library beside it, as installed: it loads that
# library and verifies the known token, alone and in a batch.
tree=$work/python-tree
mkdir "$tree"
dpkg-deb -x "$(deb libqmtoken0)" "$tree" && dpkg-deb -x "$(deb python3-qmtoken)" "$tree" ||
    fail "dpkg-deb -x of libqmtoken0 and python3-qmtoken into one tree"
PYTHONPATH=$tree/usr/$python_dir "$python" - "$tree" "$source/tests/data/token-scheme.txt" \
    >"$work/python.out" 2>&1 <<'EOF' || fail "the unpacked Python module: $(cat "$work/python.out")"
import base64, sys
import qmtoken
tree, vectors = sys.argv[1], sys.argv[2]
with open(vectors, encoding="ascii") as file:
    known = dict(line.split() for line in file if len(line.split()) == 2 and line[0] != "#")
with open("/proc/self/maps", encoding="utf-8") as maps:
    loaded = {line.split()[-1] for line in maps if "libqmtoken.so" in line}
target = qmtoken.Target.from_public_key(bytes.fromhex(known["public_key"]), 128)
token = base64.b64decode(known["token"])
verdicts = [qmtoken.verify_token(target, token)] + qmtoken.Verifier(target).verify([token, token[1:]])
S, I = qmtoken.Result.SUCCESS, qmtoken.Result.INVALID
if not qmtoken.__file__.startswith(tree + "/") or not loaded or \
        not all(path.startswith(tree + "/") for path in loaded) or verdicts != [S, S, I]:
    sys.exit(f"module {qmtoken.__file__}, library {loaded}, verdicts {verdicts}")
EOF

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
