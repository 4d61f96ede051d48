#!/bin/sh
# ct_valgrind.sh clean|leaks <program> <suppressions>: runs the constant-time check under
# valgrind's memcheck. clean: passes when memcheck reports no error and the
# program succeeds. leaks: the program is a variant built to leak the key, and
# passes only when memcheck reports a use of the undefined key in the
# fixed-key code, which shows that the check catches one.
# Exits 77 (skipped) without valgrind.
expect=$1
program=$2
suppressions=$3
if ! command -v valgrind >/dev/null 2>&1; then
    echo "valgrind is not installed: the constant-time check is skipped"
    exit 77
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
valgrind --tool=memcheck --error-exitcode=99 --suppressions="$suppressions" --log-file="$log" \
    "$program"
status=$?
case $expect in
clean)
    if [ "$status" -ne 0 ]; then
        cat "$log"
        echo "ct_valgrind.sh: status $status, expected a clean run" >&2
        exit 1
    fi
    ;;
leaks)
    if [ "$status" -eq 99 ] && grep -q "uninitialised" "$log" &&
        grep -q "qmtoken_fixed_key.cpp" "$log"; then
        grep -m 1 -A 4 "uninitialised" "$log"
        echo "memcheck caught the leaking variant"
    else
        cat "$log"
        echo "ct_valgrind.sh: status $status, expected memcheck to catch the leak" >&2
        exit 1
    fi
    ;;
*)
    echo "usage: ct_valgrind.sh clean|leaks <program> <suppressions>" >&2
    exit 2
    ;;
esac
