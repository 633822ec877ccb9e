# shellcheck shell=bash
# A private PostgreSQL 15 cluster for local runs and the test suite.
#
# Sourced by scripts/run and scripts/test. Functions:
#   pg_start DIR PORT  create the cluster under DIR on first use, start it on
#                      127.0.0.1:PORT (socket inside DIR), make sure the role and
#                      database `korvane` exist, and export
#                        DATABASE_URL               the service's connection URL
#                        KORVANE_TEST_PG_ADMIN_URL  a role that may CREATE DATABASE
#                                                   (tests make throw-away databases)
#   pg_stop DIR        fast shutdown; a later pg_start reuses the data.
#
# Authentication: scram-sha-256 passwords over TCP (127.0.0.1 only) and on the
# socket, except the cluster's superuser, who logs in over the socket by peer
# authentication. Generated passwords are kept in DIR and reused.
#
# PostgreSQL refuses to run as root, so when sourced by root the cluster belongs
# to the `postgres` OS user and every server command runs as that user.
#
# Set KORVANE_PG_NOSYNC=1 before the first pg_start of a throw-away cluster to
# turn off fsync (much faster tests; never for data you keep).

KORVANE_PG_BIN="${KORVANE_PG_BIN:-/usr/lib/postgresql/15/bin}"

# Runs a command as the cluster's OS user, from inside DIR so that `postgres`
# never complains about an unreadable working directory.
_pg_as() {
  local dir="$1"
  shift
  if [ "$(id -u)" = 0 ]; then
    (cd "$dir" && runuser -u postgres -- "$@")
  else
    (cd "$dir" && "$@")
  fi
}

_pg_superuser() {
  if [ "$(id -u)" = 0 ]; then echo postgres; else id -un; fi
}

# Prints the password stored in FILE, creating it (48 hex digits) on first use.
_pg_password() {
  local file="$1"
  if [ ! -s "$file" ]; then
    (umask 077 && head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$file")
  fi
  cat "$file"
}

_pg_init() {
  local dir="$1" super
  super="$(_pg_superuser)"
  mkdir -p "$dir"
  if [ "$(id -u)" = 0 ]; then
    chown postgres: "$dir"
    if ! runuser -u postgres -- test -x "$dir"; then
      echo "pg_start: the postgres user cannot reach $dir; every parent folder must be searchable (chmod o+x)" >&2
      return 1
    fi
  fi
  chmod 700 "$dir"
  local pwfile="$dir/superuser.password"
  _pg_password "$pwfile" >/dev/null
  if [ "$(id -u)" = 0 ]; then chown postgres: "$pwfile"; fi
  _pg_as "$dir" "$KORVANE_PG_BIN/initdb" -D "$dir/data" -U "$super" --pwfile="$pwfile" \
    --auth-local=peer --auth-host=scram-sha-256 --encoding=UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 || {
    echo "initdb failed; see $dir/initdb.log" >&2
    return 1
  }
  # Our own rules replace the generated ones: nothing is trusted, TCP only from
  # loopback IPv4 (the only address we listen on).
  cat >"$dir/data/pg_hba.conf" <<EOF
# TYPE  DATABASE  USER      ADDRESS        METHOD
local   all       $super                   peer
local   all       all                      scram-sha-256
host    all       all       127.0.0.1/32   scram-sha-256
EOF
  {
    echo "include_if_exists = 'korvane.conf'"
    echo "password_encryption = 'scram-sha-256'"
    echo "max_connections = 200"
    if [ "${KORVANE_PG_NOSYNC:-}" = 1 ]; then
      echo "fsync = off"
      echo "synchronous_commit = off"
      echo "full_page_writes = off"
    fi
  } >>"$dir/data/postgresql.conf"
  if [ "$(id -u)" = 0 ]; then chown postgres: "$dir/data/pg_hba.conf" "$dir/data/postgresql.conf"; fi
}

# Runs psql as the superuser over the socket; extra arguments follow.
_pg_psql() {
  local dir="$1" port="$2"
  shift 2
  _pg_as "$dir" "$KORVANE_PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$dir" -p "$port" \
    -U "$(_pg_superuser)" -d postgres "$@"
}

pg_start() {
  local dir="$1" port="$2"
  if [ -z "$dir" ] || [ -z "$port" ]; then
    echo "usage: pg_start DIR PORT" >&2
    return 2
  fi
  mkdir -p "$dir" && dir="$(cd "$dir" && pwd)"
  if [ ! -f "$dir/data/PG_VERSION" ]; then
    _pg_init "$dir" || return 1
  fi
  # Rewritten at every start so that the same data can move to another port.
  cat >"$dir/data/korvane.conf" <<EOF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$dir'
EOF
  if [ "$(id -u)" = 0 ]; then chown postgres: "$dir/data/korvane.conf"; fi

  if ! _pg_as "$dir" "$KORVANE_PG_BIN/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; then
    _pg_as "$dir" "$KORVANE_PG_BIN/pg_ctl" -D "$dir/data" -l "$dir/postgres.log" -w -t 60 start >/dev/null || {
      echo "PostgreSQL did not start; see $dir/postgres.log" >&2
      return 1
    }
  fi

  local app_pw admin_pw
  app_pw="$(_pg_password "$dir/korvane.password")"
  admin_pw="$(_pg_password "$dir/korvane_admin.password")"
  _pg_psql "$dir" "$port" -v app_pw="$app_pw" -v admin_pw="$admin_pw" <<'EOF' || return 1
SELECT 'CREATE ROLE korvane LOGIN'
 WHERE NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'korvane') \gexec
ALTER ROLE korvane WITH LOGIN PASSWORD :'app_pw';
SELECT 'CREATE ROLE korvane_admin LOGIN CREATEDB'
 WHERE NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'korvane_admin') \gexec
ALTER ROLE korvane_admin WITH LOGIN CREATEDB PASSWORD :'admin_pw';
-- Dropping a test database WITH (FORCE) has to stop an autovacuum worker that
-- happens to be in it, which only members of pg_signal_backend may do.
SELECT 'GRANT pg_signal_backend TO korvane_admin'
 WHERE NOT pg_has_role('korvane_admin', 'pg_signal_backend', 'MEMBER') \gexec
SELECT 'CREATE DATABASE korvane OWNER korvane'
 WHERE NOT EXISTS (SELECT 1 FROM pg_database WHERE datname = 'korvane') \gexec
EOF
  export DATABASE_URL="postgresql://korvane:${app_pw}@127.0.0.1:${port}/korvane"
  export KORVANE_TEST_PG_ADMIN_URL="postgresql://korvane_admin:${admin_pw}@127.0.0.1:${port}/postgres"
}

pg_stop() {
  local dir="$1"
  if [ -z "$dir" ] || [ ! -f "$dir/data/PG_VERSION" ]; then
    return 0
  fi
  dir="$(cd "$dir" && pwd)"
  if _pg_as "$dir" "$KORVANE_PG_BIN/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; then
    _pg_as "$dir" "$KORVANE_PG_BIN/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >/dev/null
  fi
}
