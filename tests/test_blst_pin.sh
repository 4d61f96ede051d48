#!/usr/bin/env bash
# A blst tarball that does not match the pinned SHA-512 stops the configure
# step with a clear message and is left where it is, never silently replaced.
#   test_blst_pin.sh CMAKE REPOSITORY
set -u
cmake=$1
repo=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/project/.deps"
cat > "$work/project/CMakeLists.txt" <<CML
cmake_minimum_required(VERSION 3.25)
project(pin_check NONE)
include("$repo/cmake/blst.cmake")
CML
printf 'not the package\n' > "$work/project/.deps/chainsafe-blst-0.2.11.tgz"

# An npm that always fails: the check must not depend on fetching anything.
mkdir -p "$work/bin"
printf '#!/bin/sh\nexit 1\n' > "$work/bin/npm"
chmod +x "$work/bin/npm"
if PATH="$work/bin:$PATH" "$cmake" -S "$work/project" -B "$work/build" > "$work/log" 2>&1; then
    echo "FAIL: configure succeeded with a tarball that does not match the pin"
    exit 1
fi
# CMake wraps long messages: compare with the white space folded.
said=$(tr -s ' \n' '  ' < "$work/log")
if [[ $said != *"does not match the pinned SHA-512"* || $said != *"Refusing to build with it"* ]]; then
    echo "FAIL: no clear message about the mismatch:"
    cat "$work/log"
    exit 1
fi
if [ "$(cat "$work/project/.deps/chainsafe-blst-0.2.11.tgz")" != "not the package" ]; then
    echo "FAIL: the mismatching tarball was replaced or removed"
    exit 1
fi
echo "ok: configure refused the mismatching tarball"
