#!/usr/bin/env bash
# The service's HTTP answers against nginx on the same cores, in one run:
#   - GET /api/health (no session) and GET /api/demos signed in (the session
#     check and a database read of the account's list) on the real service
#     (API and worker in one process, on a throw-away PostgreSQL and store);
#   - the HTTP core alone (http_hello answering GET /api/health), for scale.
# The peer is nginx serving files of exactly the same answer bytes, with one
# worker per usable core and korvane's send buffer (tools/bench/nginx_peer.sh).
# Goal: the service's /api/health reaches at least half of nginx's requests
# per second with 64 connections. Pin everything to the same cores:
#
#   taskset -c 0,1 tools/bench/http_bench.sh      (KORVANE_BUILD_DIR defaults to build)
#   DURATION=30s CONNECTIONS=128 taskset -c 0,1 tools/bench/http_bench.sh
#   KORVANE_SKIP_BUILD=1 ...                      (the built programs as they are)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
build="${KORVANE_BUILD_DIR:-$root/build}"
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
threads=${THREADS:-2}
source scripts/lib/deps.sh
source scripts/lib/postgres.sh
source scripts/lib/store.sh

for tool in wrk nginx; do
  command -v "$tool" >/dev/null || { echo "http_bench: $tool is not installed (apt-get install wrk nginx-light)" >&2; exit 1; }
done
if [ "${KORVANE_SKIP_BUILD:-}" != 1 ]; then
  flock /tmp/korvane-build.lock cmake --build "$build" -j2 --target korvane http_hello >/dev/null
fi

source tools/bench/bench_service.sh
source tools/bench/nginx_peer.sh
BENCH_SERVICE_NO_DEMO=1 bench_service_start http-bench
pids=()
stop_peers() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  bench_service_cleanup
}
trap stop_peers EXIT

wait_listening() {  # host port
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "http_bench: nothing listens on $1:$2" >&2
  return 1
}

# A signed-in account, and the answers' bytes for the peer to serve.
mkdir -p "$work/www"
cookie=$(python3 - "http://$LISTEN_ADDR" "$work/www" <<'PY'
import sys
from bench_client import client, register, wait_healthy
base, www = sys.argv[1], sys.argv[2]
call = client(base, 60)
wait_healthy(call, "http_bench")
cookie = register(call, "http_bench")
for name, path, c in (("health", "/api/health", None), ("demos", "/api/demos", cookie)):
    status, _, body = call("GET", path, cookie=c)
    if status != 200:
        sys.exit(f"http_bench: GET {path} answered {status}")
    open(f"{www}/{name}", "wb").write(body)
print(cookie)
PY
)
chmod -R a+rX "$work/www"

nginx_port=$(free_port)
nginx_peer_conf "$work" "$nginx_port" "$work/www"
nginx -c "$work/nginx.conf" -p "$work/nginx" 2>"$work/nginx/start.log" &
pids+=($!)
wait_listening 127.0.0.1 "$nginx_port"

"$build/http_hello" 127.0.0.1:0 >"$work/hello.addr" &
pids+=($!)
for _ in $(seq 100); do [[ -s "$work/hello.addr" ]] && break; sleep 0.05; done
hello_addr=$(head -n1 "$work/hello.addr")
[[ -n "$hello_addr" ]] || { echo "http_bench: http_hello did not start" >&2; exit 1; }

rate() {  # url [header] -> requests per second (non-2xx answers noted on standard error)
  local out
  out=$(wrk -t"$threads" -c"$connections" -d"$duration" ${2:+-H "$2"} "$1")
  if grep -q "Non-2xx" <<<"$out"; then echo "http_bench: $1: $(grep Non-2xx <<<"$out")" >&2; fi
  awk '/^Requests\/sec:/ {print $2}' <<<"$out"
}
load() { cut -d' ' -f1-3 /proc/loadavg; }

health=$(rate "http://$LISTEN_ADDR/api/health")
health_peer=$(rate "http://127.0.0.1:$nginx_port/health")
demos=$(rate "http://$LISTEN_ADDR/api/demos" "Cookie: $cookie")
demos_peer=$(rate "http://127.0.0.1:$nginx_port/demos")
core=$(rate "http://$hello_addr/api/health")

echo "wrk: $connections connections, $threads threads, $duration per run; korvane on $(nproc) usable cores;" \
  "the machine's load $(load)"
nginx_peer_describe
awk -v h="$health" -v hp="$health_peer" -v d="$demos" -v dp="$demos_peer" -v c="$core" \
    -v hb="$(stat -c %s "$work/www/health")" -v db="$(stat -c %s "$work/www/demos")" 'BEGIN {
  printf "korvane  GET /api/health             %10.0f req/s | nginx same %d bytes %10.0f req/s | ratio %.2f (goal >= 0.50)%s\n",
    h, hb, hp, (hp > 0 ? h / hp : 0), (hp > 0 && h / hp >= 0.5 ? "" : "  BELOW GOAL")
  printf "korvane  GET /api/demos (signed in)  %10.0f req/s | nginx same %d bytes %10.0f req/s | ratio %.2f\n",
    d, db, dp, (dp > 0 ? d / dp : 0)
  printf "HTTP core alone (http_hello) /api/health %6.0f req/s | ratio to nginx /api/health bytes %.2f\n",
    c, (hp > 0 ? c / hp : 0)
}'
