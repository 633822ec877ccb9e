# The nginx peer of the HTTP benchmarks (sourced by http_bench.sh and
# pipeline_bench.sh), configured as an operator would run it beside korvane
# on the same cores: one worker per usable core (the cores this process may
# run on, so `taskset -c 0,1` gives 2, as korvane sizes its threads), each
# connection's send buffer fixed at the 256 KiB korvane uses (SO_SNDBUF),
# sendfile with tcp_nopush, an open-file cache, keep-alive, no access log.
#
#   nginx_peer_workers                 the worker count it will use
#   nginx_peer_conf WORK PORT ROOT     writes WORK/nginx.conf serving ROOT on
#                                      127.0.0.1:PORT (temporary files in WORK/nginx)
#   nginx_peer_describe                one line saying how the peer runs

nginx_peer_workers() { nproc; }

nginx_peer_conf() {
  local work="$1" port="$2" www="$3"
  mkdir -p "$work/nginx"
  cat >"$work/nginx.conf" <<CONF
worker_processes $(nginx_peer_workers);
worker_cpu_affinity auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  default_type application/json;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  open_file_cache max=1000 inactive=60s;
  keepalive_timeout 65;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$port sndbuf=256k;
    root $www;
  }
}
CONF
}

nginx_peer_describe() {
  echo "peer nginx: $(nginx_peer_workers) worker processes (one per usable core, as korvane's threads), SO_SNDBUF 256 KiB" \
    "(as korvane's), sendfile + tcp_nopush, open-file cache, keep-alive, no access log"
}
