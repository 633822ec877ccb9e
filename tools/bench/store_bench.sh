#!/usr/bin/env bash
# The folder object store against the Ceph RADOS gateway, in one run:
# upload-complete -> ready of the forged full match (seed 1), from the
# complete request until the demo reads "ready". Two services run side by
# side on one throw-away PostgreSQL (a database each): one on the gateway
# (STORE_MODE memstore or bluestore, default memstore as pipeline_bench.sh
# uses), one on a folder store in the work folder. Runs alternate between
# the two so that both see the machine's load of the moment; the figure is
# the ratio of the medians, folder / gateway (below 1: the folder is faster).
#
#   tools/bench/store_bench.sh [RUNS]                 (default 5)
#   KORVANE_PIN=0,1 tools/bench/store_bench.sh        (both services on cores 0 and 1)
#   STORE_MODE=bluestore tools/bench/store_bench.sh   (the gateway on its disk backend)
#   KORVANE_SKIP_BUILD=1 tools/bench/store_bench.sh   (the built tools as they are)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
build="${KORVANE_BUILD_DIR:-$root/build}"
runs="${1:-5}"
source scripts/lib/deps.sh
source scripts/lib/postgres.sh
source scripts/lib/store.sh

if [ "${KORVANE_SKIP_BUILD:-}" != 1 ]; then
  flock /tmp/korvane-build.lock cmake --build "$build" -j2 --target korvane korvane-forge >/dev/null
fi

source tools/bench/bench_service.sh
export KORVANE_STORE_MODE="${STORE_MODE:-memstore}"
bench_service_start store-bench
echo "input: $(stat -c %s "$demo") bytes (forged full match, seed 1); gateway on ${STORE_MODE:-memstore}" \
  "${KORVANE_PIN:+; both services pinned to cores $KORVANE_PIN}"

# The second service: the same program on a folder store, its own database
# (made, and so owned, by the administrative role).
psql "$KORVANE_TEST_PG_ADMIN_URL" -qc "CREATE DATABASE korvane_folder" >/dev/null
folder_listen="127.0.0.1:$(free_port)"
folder_pid=""
stop_folder() {
  [ -n "$folder_pid" ] && kill -TERM "$folder_pid" 2>/dev/null && wait "$folder_pid" 2>/dev/null
  bench_service_cleanup
}
trap stop_folder EXIT
DATABASE_URL="${KORVANE_TEST_PG_ADMIN_URL%/*}/korvane_folder" LISTEN_ADDR="$folder_listen" PUBLIC_SITE_URL="http://$folder_listen" \
  STORAGE_PROVIDER=folder STORAGE_DIR="$work/objects" DATA_DIR="$work/data" WORK_DIR="$work/folder-work" \
  ${KORVANE_PIN:+taskset -c "$KORVANE_PIN"} "$build/korvane" >"$work/folder.log" 2>&1 &
folder_pid=$!

python3 - "$demo" "$runs" "http://$LISTEN_ADDR" "http://$folder_listen" <<'PY'
import json, statistics, sys, time
from bench_client import client, register, upload, wait_healthy

demo, runs, bases = sys.argv[1], int(sys.argv[2]), {"gateway": sys.argv[3], "folder": sys.argv[4]}
data = open(demo, "rb").read()

def loadavg():
    return "load " + " ".join(open("/proc/loadavg").read().split()[:3])

stores = {}
for name, base in bases.items():
    call = client(base, 120)
    wait_healthy(call, f"store_bench ({name})")
    stores[name] = {"call": call, "cookie": register(call, f"store_bench ({name})"), "demo": None, "ms": []}

def one_run(name, run):
    s = stores[name]
    call, cookie = s["call"], s["cookie"]
    if s["demo"]:  # the same file again would end as a duplicate
        call("DELETE", f"/api/demos/{s['demo']}", cookie=cookie)
        while call("GET", f"/api/demos/{s['demo']}", cookie=cookie)[0] != 404:
            time.sleep(0.05)
        time.sleep(1)
    s["demo"] = upload(call, cookie, data, f"bench-request-{run:04d}", f"store_bench ({name})")
    t0 = time.monotonic()
    assert call("POST", f"/api/demos/{s['demo']}/complete", cookie=cookie)[0] == 202
    complete_ms = (time.monotonic() - t0) * 1000
    while (st := json.loads(call("GET", f"/api/demos/{s['demo']}", cookie=cookie)[2])["status"]) not in (
            "ready", "failed", "duplicate"):
        time.sleep(0.02)
    if st != "ready":
        sys.exit(f"store_bench ({name}): the demo ended {st}")
    s["ms"].append((time.monotonic() - t0) * 1000)
    return complete_ms

for run in range(runs):
    order = ["gateway", "folder"] if run % 2 == 0 else ["folder", "gateway"]
    line = []
    for name in order:
        complete_ms = one_run(name, run)
        line.append(f"{name} {stores[name]['ms'][-1]:.0f} ms (complete request {complete_ms:.0f} ms)")
    print(f"run {run + 1}: " + ", ".join(line) + f"; {loadavg()}", flush=True)

med = {name: statistics.median(s["ms"]) for name, s in stores.items()}
for name in ("gateway", "folder"):
    print(f"upload-complete -> ready on the {name}: median {med[name]:.0f} ms over {runs} runs "
          f"({', '.join(f'{m:.0f}' for m in stores[name]['ms'])})")
print(f"ratio folder/gateway: {med['folder'] / med['gateway']:.2f}; {loadavg()}")
PY
