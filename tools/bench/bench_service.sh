# The service benchmarks' common start (sourced by pipeline_bench.sh and
# render_bench.sh): a throw-away PostgreSQL and store, the forged full match
# (seed 1), and the service (API and worker in one process) on them.
# Everything is stopped and removed when the script exits.
#
#   source tools/bench/bench_service.sh
#   export ...                    # any further settings for the service
#   bench_service_start NAME      # sets work, demo, LISTEN_ADDR, service_pid
#                                 # (BENCH_SERVICE_NO_DEMO=1: no forged match)
#
# With KORVANE_PIN set (for example 0,1) the service runs on those cores only;
# KORVANE_STORE_MODE=bluestore keeps the gateway's objects on disk (default
# memstore: in memory).
#
# Needs root and build set, and scripts/lib/{deps,postgres,store}.sh sourced.
# The Python side of a benchmark imports bench_client (this folder is put on
# PYTHONPATH).

export PYTHONPATH="$root/tools/bench${PYTHONPATH:+:$PYTHONPATH}" PYTHONDONTWRITEBYTECODE=1

bench_service_cleanup() {
  set +e
  [ -n "${service_pid:-}" ] && kill -TERM "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  store_stop "$work/store" >/dev/null 2>&1
  pg_stop "$work/pg" >/dev/null 2>&1
  rm -rf "$work"
}

bench_service_start() {
  work="$(mktemp -d "/tmp/korvane-$1.XXXXXX")"
  chmod 755 "$work"
  service_pid=""
  trap bench_service_cleanup EXIT
  trap 'exit 130' INT TERM

  export KORVANE_PG_NOSYNC=1
  pg_start "$work/pg" "$(free_port)" >/dev/null
  store_start "$work/store" "${KORVANE_STORE_MODE:-memstore}" "$(free_port)" >/dev/null
  export S3_BUCKET=korvane-bench APP_MODE=local COOKIE_SECURE=false WORK_DIR="$work/work"
  export LISTEN_ADDR="127.0.0.1:$(free_port)"
  export PUBLIC_SITE_URL="http://$LISTEN_ADDR"
  "$build/korvane" storage-init >/dev/null

  demo="$work/full-match.dem"
  if [ "${BENCH_SERVICE_NO_DEMO:-}" != 1 ]; then
    local demos="${KORVANE_DEMOS_DIR:-$(sed -n 's/^KORVANE_DEMOS_DIR:PATH=//p' "$build/CMakeCache.txt")}"
    "$build/korvane-forge" --full-match 1 "${demos:-$root/../shared/demos}/14160.dem" "$demo" >/dev/null
  fi

  ${KORVANE_PIN:+taskset -c "$KORVANE_PIN"} "$build/korvane" >"$work/service.log" 2>&1 &
  service_pid=$!
}
