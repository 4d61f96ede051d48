#!/bin/sh
# A private PostgreSQL server for the redeem tests: Unix socket only, in a
# fresh directory of its own, run as nobody when started as root.
#
#   pg_server.sh start        prints the directory, then the store URI
#   pg_server.sh start tcp    the same, listening on 127.0.0.1 (a free port) instead
#   pg_server.sh stop DIR     stops it (fast) and removes the directory
#   pg_server.sh kill DIR     stops it at once (immediate), keeps the directory
#   pg_server.sh restart DIR  starts a killed server again
#   pg_server.sh standby DIR  a synchronous standby of the server in DIR,
#                             streaming over DIR's socket, in a directory of
#                             its own: prints that directory, then its URI
#   pg_server.sh promote DIR  makes the standby in DIR the primary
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
    listen=
    port=5432
    if [ "${2:-}" = tcp ]; then
        listen=127.0.0.1
        port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    fi
    dir=$(mktemp -d /tmp/qtu-pg.XXXXXX)
    chmod 0755 "$dir"
    [ "$(id -u)" = 0 ] && chown nobody:nogroup "$dir"
    if ! as_owner "$bindir/initdb" -D "$dir/data" -A trust -U qtu -E UTF8 >"$dir/initdb.log" 2>&1; then
        cat "$dir/initdb.log" >&2
        exit 1
    fi
    echo "-k $dir -p $port -c listen_addresses=$listen -c max_connections=40" >"$dir/options"
    if ! as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
        -o "$(cat "$dir/options")" start >/dev/null 2>&1; then
        cat "$dir/server.log" >&2
        exit 1
    fi
    echo "$dir"
    if [ -n "$listen" ]; then
        echo "postgresql://qtu@$listen:$port/postgres"
    else
        echo "postgresql://qtu@/postgres?host=$dir"
    fi
    ;;
restart)
    dir=$2
    if ! as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
        -o "$(cat "$dir/options")" start >/dev/null 2>&1; then
        cat "$dir/server.log" >&2
        exit 1
    fi
    ;;
standby)
    primary=$2
    dir=$(mktemp -d /tmp/qtu-pg.XXXXXX)
    chmod 0755 "$dir"
    [ "$(id -u)" = 0 ] && chown nobody:nogroup "$dir"
    if ! as_owner "$bindir/pg_basebackup" -D "$dir/data" -h "$primary" -p 5432 -U qtu -X stream \
        -R -d "application_name=qtu_standby" >"$dir/basebackup.log" 2>&1; then
        cat "$dir/basebackup.log" >&2
        exit 1
    fi
    echo "-k $dir -p 5432 -c listen_addresses= -c max_connections=40" >"$dir/options"
    if ! as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
        -o "$(cat "$dir/options")" start >/dev/null 2>&1; then
        cat "$dir/server.log" >&2
        exit 1
    fi
    # Commits on the primary wait for the standby's flush from now on.
    "$bindir/psql" -X -q -At -h "$primary" -U qtu postgres \
        -c "ALTER SYSTEM SET synchronous_standby_names = 'qtu_standby'" \
        -c "SELECT pg_reload_conf()" >/dev/null
    for _ in $(seq 1 300); do
        state=$("$bindir/psql" -X -At -h "$primary" -U qtu postgres \
            -c "SELECT sync_state FROM pg_stat_replication WHERE application_name = 'qtu_standby'")
        [ "$state" = sync ] && break
        sleep 0.1
    done
    if [ "$state" != sync ]; then
        echo "the standby did not become synchronous (state '$state')" >&2
        exit 1
    fi
    echo "$dir"
    echo "postgresql://qtu@/postgres?host=$dir"
    ;;
promote)
    as_owner "$bindir/pg_ctl" -D "$2/data" -w -t 60 promote >/dev/null
    ;;
stop)
    as_owner "$bindir/pg_ctl" -D "$2/data" -m fast -w stop >/dev/null 2>&1 || true
    rm -rf "$2"
    ;;
kill)
    as_owner "$bindir/pg_ctl" -D "$2/data" -m immediate -w stop >/dev/null 2>&1
    ;;
*)
    echo "usage: pg_server.sh start [tcp] | stop DIR | kill DIR | restart DIR | standby DIR | promote DIR" >&2
    exit 2
    ;;
esac
