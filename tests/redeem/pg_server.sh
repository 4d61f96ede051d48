#!/bin/sh
# A private PostgreSQL server for the redeem tests: Unix socket only, in a
# fresh directory of its own, run as nobody when started as root.
#
#   pg_server.sh start        prints the directory, then the store URI
#   pg_server.sh stop DIR     stops it (fast) and removes the directory
#   pg_server.sh kill DIR     stops it at once (immediate), keeps the directory
#   pg_server.sh restart DIR  starts a killed server again
#
# Exits 77 with a message when PostgreSQL's server programs are missing.
set -eu

bindir=
for candidate in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -t/ -k5 -n -r); do
    if [ -x "$candidate/initdb" ] && [ -x "$candidate/pg_ctl" ]; then
        bindir=$candidate
        break
    fi
done
if [ -z "$bindir" ] && command -v initdb >/dev/null 2>&1 && command -v pg_ctl >/dev/null 2>&1; then
    bindir=$(dirname "$(command -v initdb)")
fi
if [ -z "$bindir" ]; then
    echo "PostgreSQL's server programs (initdb, pg_ctl) are not installed" >&2
    exit 77
fi

# The server refuses to run as root.
as_owner() {
    if [ "$(id -u)" = 0 ]; then
        setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"
    else
        "$@"
    fi
}

case ${1:-} in
start)
    dir=$(mktemp -d /tmp/qtu-pg.XXXXXX)
    chmod 0755 "$dir"
    [ "$(id -u)" = 0 ] && chown nobody:nogroup "$dir"
    if ! as_owner "$bindir/initdb" -D "$dir/data" -A trust -U qtu -E UTF8 >"$dir/initdb.log" 2>&1; then
        cat "$dir/initdb.log" >&2
        exit 1
    fi
    if ! as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
        -o "-k $dir -c listen_addresses= -c max_connections=40" start >/dev/null 2>&1; then
        cat "$dir/server.log" >&2
        exit 1
    fi
    echo "$dir"
    echo "postgresql://qtu@/postgres?host=$dir"
    ;;
restart)
    dir=$2
    if ! as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
        -o "-k $dir -c listen_addresses= -c max_connections=40" start >/dev/null 2>&1; then
        cat "$dir/server.log" >&2
        exit 1
    fi
    ;;
stop)
    as_owner "$bindir/pg_ctl" -D "$2/data" -m fast -w stop >/dev/null 2>&1 || true
    rm -rf "$2"
    ;;
kill)
    as_owner "$bindir/pg_ctl" -D "$2/data" -m immediate -w stop >/dev/null 2>&1
    ;;
*)
    echo "usage: pg_server.sh start | stop DIR | kill DIR | restart DIR" >&2
    exit 2
    ;;
esac
