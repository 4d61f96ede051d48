#!/usr/bin/env bash
# Installs the build tree into a fresh prefix and runs the Python module's
# tests with pytest against it, as a user of the installed tree would: the
# module from PYTHONPATH, and on LD_LIBRARY_PATH a copy of the library that
# the module must not take in place of its own. Status 77 (skip) where
# pytest is missing.
#
# Usage: run_installed.sh CMAKE BUILD_DIR CONFIG SOURCE_DIR LIBDIR PYTHON_DIR
set -euo pipefail
if (($# != 6)); then
    sed -n '2,8p' "$0" >&2
    exit 2
fi
cmake=$1 build=$2 config=$3 source=$4 libdir=$5 python_dir=$6

if [[ $python_dir == /* ]]; then
    echo "SKIP: QTU_PYTHON_DIR $python_dir is absolute, outside any fresh prefix"
    exit 77
fi
pytest=$(command -v pytest-3 || command -v pytest || true)
if [[ -z $pytest ]]; then
    echo "SKIP: pytest is missing (Debian's python3-pytest)"
    exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/qmtoken-python.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
install=("$cmake" --install "$build" --prefix "$prefix")
[[ -n $config ]] && install+=(--config "$config")
"${install[@]}" >"$work/install.log" || { cat "$work/install.log" >&2; exit 1; }

mkdir "$work/decoy" "$work/run"
cp -L "$prefix/$libdir/libqmtoken.so.0" "$work/decoy/"

cd "$work/run"
env PYTHONPATH="$prefix/$python_dir" LD_LIBRARY_PATH="$work/decoy" PYTHONDONTWRITEBYTECODE=1 \
    QMTOKEN_TEST_PREFIX="$prefix" QMTOKEN_TEST_DECOY="$work/decoy" \
    "$pytest" -p no:cacheprovider -q "$source/python/tests"
