#!/usr/bin/env bash
# Loads the HTTP core and nginx the same way and prints both rates and their
# ratio. The core runs as http_hello answering GET /api/health with
# {"ok":true}; nginx (started here on loopback with a throw-away
# configuration) serves a one-byte file. Goal: the core reaches at least half
# of nginx's requests per second with 64 connections.
#
#   tools/bench/http_bench.sh            # build dir: $KORVANE_BUILD_DIR or ./build
#   DURATION=30s CONNECTIONS=128 tools/bench/http_bench.sh
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${KORVANE_BUILD_DIR:-$repo/build}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
threads=${THREADS:-2}

for tool in wrk nginx; do
  command -v "$tool" >/dev/null || { echo "http_bench: $tool is not installed (apt-get install wrk nginx-light)" >&2; exit 1; }
done
if ! flock /tmp/korvane-build.lock cmake --build "$build" --target http_hello -j2 >/dev/null 2>&1; then
  [[ -x "$build/http_hello" ]] || { echo "http_bench: cannot build http_hello in $build" >&2; exit 1; }
  echo "http_bench: build failed; using the existing $build/http_hello" >&2
fi

work=$(mktemp -d /tmp/korvane-http-bench.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

wait_listening() {  # host port
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "http_bench: nothing listens on $1:$2" >&2
  return 1
}

rate() {  # url -> requests per second
  wrk -t"$threads" -c"$connections" -d"$duration" "$1" | awk '/^Requests\/sec:/ {print $2}'
}

# The core.
"$build/http_hello" 127.0.0.1:0 >"$work/hello.addr" &
pids+=($!)
for _ in $(seq 100); do [[ -s "$work/hello.addr" ]] && break; sleep 0.05; done
hello_addr=$(head -n1 "$work/hello.addr")
[[ -n "$hello_addr" ]] || { echo "http_bench: http_hello did not start" >&2; exit 1; }

# nginx with one worker per core, no logging, a one-byte file.
mkdir -p "$work/www" "$work/nginx"
printf 'x' >"$work/www/one"
chmod -R a+rX "$work/www"
nginx_port=$(free_port)
cat >"$work/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work/nginx" 2>"$work/nginx/start.log" &
pids+=($!)
wait_listening 127.0.0.1 "$nginx_port"

core=$(rate "http://$hello_addr/api/health")
nginx_rate=$(rate "http://127.0.0.1:$nginx_port/one")
awk -v c="$core" -v n="$nginx_rate" -v conns="$connections" -v d="$duration" 'BEGIN {
  printf "wrk: %d connections, %s per run\n", conns, d
  printf "korvane http core  GET /api/health  %12.0f req/s\n", c
  printf "nginx              GET /one (1 B)   %12.0f req/s\n", n
  r = (n > 0) ? c / n : 0
  printf "ratio core/nginx   %.2f (goal >= 0.50)%s\n", r, (r >= 0.5 ? "" : "  BELOW GOAL")
}'
