#!/usr/bin/env bash
# The replay pipeline on the forged full match, against its own parse, in one run:
#   1. upload-complete → ready: the service (API and worker in one process, on a
#      throw-away PostgreSQL and store) takes a browser-style upload in presigned
#      parts; the time runs from the complete request until the demo reads
#      "ready". The peer is the replay parse alone over the same file
#      (korvane-bench-parse parse). Goal: ratio at most 1.5.
#   2. wrk on GET /api/demos/{id}/rounds/{round} with a 10-second window that
#      crosses a segment seam: requests per second and p99 latency. Goal: p99
#      under 50 ms.
#
#   tools/bench/pipeline_bench.sh [RUNS]     (KORVANE_BUILD_DIR defaults to build)
#   DURATION=10s CONNECTIONS=64 tools/bench/pipeline_bench.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
build="${KORVANE_BUILD_DIR:-$root/build}"
runs="${1:-3}"
source scripts/lib/deps.sh
source scripts/lib/postgres.sh
source scripts/lib/store.sh

command -v wrk >/dev/null || { echo "pipeline_bench: wrk is not installed (apt-get install wrk)" >&2; exit 1; }
flock /tmp/korvane-build.lock cmake --build "$build" -j2 --target korvane korvane-forge korvane-bench-parse >/dev/null

work="$(mktemp -d /tmp/korvane-pipeline-bench.XXXXXX)"
chmod 755 "$work"
service_pid=""
cleanup() {
  set +e
  [ -n "$service_pid" ] && kill -TERM "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  store_stop "$work/store" >/dev/null 2>&1
  pg_stop "$work/pg" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export KORVANE_PG_NOSYNC=1
pg_start "$work/pg" "$(free_port)" >/dev/null
store_start "$work/store" memstore "$(free_port)" >/dev/null
export S3_BUCKET=korvane-bench APP_MODE=local COOKIE_SECURE=false WORK_DIR="$work/work"
export LISTEN_ADDR="127.0.0.1:$(free_port)"
export PUBLIC_SITE_URL="http://$LISTEN_ADDR"
"$build/korvane" storage-init >/dev/null

demo="$work/full-match.dem"
"$build/korvane-forge" --full-match 1 "$root/../shared/demos/14160.dem" "$demo" >/dev/null
echo "input: $(stat -c %s "$demo") bytes (forged full match, seed 1)"

"$build/korvane" >"$work/service.log" 2>&1 &
service_pid=$!

python3 - "$build" "$demo" "$runs" "http://$LISTEN_ADDR" "${DURATION:-10s}" "${CONNECTIONS:-64}" <<'PY'
import json, re, statistics, subprocess, sys, time, urllib.request, urllib.error

build, demo, runs, base, duration, connections = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6]
data = open(demo, "rb").read()

def call(method, url, body=None, cookie=None, raw=False):
    headers = {"X-Demo-Request": "1"}
    if cookie:
        headers["Cookie"] = cookie
    if body is not None and not raw:
        body = json.dumps(body).encode()
        headers["Content-Type"] = "application/json"
    req = urllib.request.Request(url if url.startswith("http") else base + url, data=body, method=method,
                                 headers=headers if not raw else {})
    try:
        with urllib.request.urlopen(req, timeout=120) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()

for _ in range(300):
    try:
        if call("GET", "/api/health")[0] == 200:
            break
    except OSError:
        pass
    time.sleep(0.1)
else:
    sys.exit("pipeline_bench: the service did not start")

status, headers, body = call("POST", "/api/auth/register", {"email": "bench@example.com", "password": "bench-password-1"})
if status >= 300:
    sys.exit(f"pipeline_bench: register answered {status}: {body[:200]}")
cookie = re.search(r"(demo_session=[^;]+)", headers.get("Set-Cookie", "")).group(1)

def demo_status(demo_id):
    return json.loads(call("GET", f"/api/demos/{demo_id}", cookie=cookie)[2])["status"]

pipeline_ms, demo_id = [], None
for run in range(runs):
    if demo_id:  # the same file again would end as a duplicate
        call("DELETE", f"/api/demos/{demo_id}", cookie=cookie)
        while call("GET", f"/api/demos/{demo_id}", cookie=cookie)[0] != 404:
            time.sleep(0.05)
        time.sleep(1)
    created = json.loads(call("POST", "/api/demos", {"name": "full-match.dem", "bytes": len(data),
                                                      "requestId": f"bench-request-{run:04d}", "source": "bench"},
                              cookie=cookie)[2])
    demo_id, part_size = created["demo"]["id"], created["partSize"]
    for n, offset in enumerate(range(0, len(data), part_size), start=1):
        url = json.loads(call("GET", f"/api/demos/{demo_id}/parts/{n}", cookie=cookie)[2])["url"]
        assert call("PUT", url, data[offset:offset + part_size], raw=True)[0] == 200
    t0 = time.monotonic()
    assert call("POST", f"/api/demos/{demo_id}/complete", cookie=cookie)[0] == 202
    while (s := demo_status(demo_id)) not in ("ready", "failed", "duplicate"):
        time.sleep(0.02)
    if s != "ready":
        sys.exit(f"pipeline_bench: the demo ended {s}")
    pipeline_ms.append((time.monotonic() - t0) * 1000)

parse = json.loads(subprocess.check_output([f"{build}/korvane-bench-parse", "parse", demo, str(runs)]))
pipe = statistics.median(pipeline_ms)
print(f"upload-complete -> ready: median {pipe:.0f} ms over {runs} runs ({', '.join(f'{m:.0f}' for m in pipeline_ms)})")
print(f"Parse alone:              median {parse['medianMs']:.0f} ms over {runs} runs")
print(f"ratio pipeline/parse: {pipe / parse['medianMs']:.2f} (goal <= 1.5)")

match = json.loads(call("GET", f"/api/demos/{demo_id}/match", cookie=cookie)[2])
rnd = next(r for r in match["rounds"] if r["end"] - r["start"] > 40000)
lo = rnd["start"] + 25000  # crosses the seam at 30 s
path = f"/api/demos/{demo_id}/rounds/{rnd['number']}?from={lo}&to={lo + 10000}"
size = len(call("GET", path, cookie=cookie)[2])
out = subprocess.run(["wrk", f"-t{min(2, int(connections))}", f"-c{connections}", f"-d{duration}", "--latency", "-H", f"Cookie: {cookie}",
                      base + path], check=True, capture_output=True, text=True).stdout
rate = re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)
p99 = re.search(r"99%\s+([\d.]+\w+)", out).group(1)
non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
print(f"wrk GET round {rnd['number']} window 10 s ({size} bytes), {connections} connections, {duration}: "
      f"{rate} req/s, p99 {p99} (goal < 50ms){', non-2xx: ' + non2xx.group(1) if non2xx else ''}")
PY
