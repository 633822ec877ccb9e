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

source tools/bench/bench_service.sh
bench_service_start pipeline-bench
echo "input: $(stat -c %s "$demo") bytes (forged full match, seed 1)"

python3 - "$build" "$demo" "$runs" "http://$LISTEN_ADDR" "${DURATION:-10s}" "${CONNECTIONS:-64}" <<'PY'
import json, re, statistics, subprocess, sys, time
from bench_client import client, register, upload, wait_healthy, wait_parsed

build, demo, runs, base, duration, connections = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6]
data = open(demo, "rb").read()
who = "pipeline_bench"
call = client(base, 120)
wait_healthy(call, who)
cookie = register(call, who)

pipeline_ms, demo_id = [], None
for run in range(runs):
    if demo_id:  # the same file again would end as a duplicate
        call("DELETE", f"/api/demos/{demo_id}", cookie=cookie)
        while call("GET", f"/api/demos/{demo_id}", cookie=cookie)[0] != 404:
            time.sleep(0.05)
        time.sleep(1)
    demo_id = upload(call, cookie, data, f"bench-request-{run:04d}", who)
    t0 = time.monotonic()
    assert call("POST", f"/api/demos/{demo_id}/complete", cookie=cookie)[0] == 202
    wait_parsed(call, cookie, demo_id, who)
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
