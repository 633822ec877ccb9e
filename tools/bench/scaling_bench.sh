#!/usr/bin/env bash
# Parse jobs per minute as worker processes are added, in one run.
#
# 16 forged full matches (seed 1) are uploaded by 16 accounts through an API
# process (SERVICE_MODE=api: it queues the parse jobs but works none), then
# worker processes start and the clock runs until every demo reads "ready".
# Configurations, each with its workers pinned to a matching set of cores:
#   processes   1, 2 and 4 worker processes of 2 parse jobs each (2, 4, 8 cores)
#   concurrency one worker process with PARSE_CONCURRENCY 2, 4 and 8 (2, 4, 8 cores)
# PostgreSQL, the store and the API run on cores of their own, so the workers'
# cores are theirs alone. The peer of each figure is the one worker of 2 jobs:
# the scaling factor is jobs per minute over that one's (goal for 4 processes:
# at least 3.5). CPU seconds of the database and the store are printed beside
# each run, which shows where scaling stops.
#
# Needs at least 12 cores (8 for workers, the rest for the engines and the API).
#
#   tools/bench/scaling_bench.sh                 (KORVANE_BUILD_DIR defaults to build)
#   DEMOS=8 CONFIGS=processes tools/bench/scaling_bench.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
build="${KORVANE_BUILD_DIR:-$root/build}"
source scripts/lib/deps.sh
source scripts/lib/postgres.sh
source scripts/lib/store.sh

cores="$(nproc)"
if [ "$cores" -lt 12 ]; then
  echo "scaling_bench: needs at least 12 cores (this machine has $cores)" >&2
  exit 1
fi
if [ "${KORVANE_SKIP_BUILD:-}" != 1 ]; then
  flock /tmp/korvane-build.lock cmake --build "$build" -j"$cores" --target korvane korvane-forge >/dev/null
fi

work="$(mktemp -d /tmp/korvane-scaling-bench.XXXXXX)"
chmod 755 "$work"
api_pid=""
cleanup() {
  set +e
  [ -n "$api_pid" ] && kill -TERM "$api_pid" 2>/dev/null && wait "$api_pid" 2>/dev/null
  pkill -TERM -f "$work/worker-" 2>/dev/null
  store_stop "$work/store" >/dev/null 2>&1
  pg_stop "$work/pg" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Cores 0-7 are the workers'; this script, and so the engines and the API it
# starts, take the rest.
taskset -cp "8-$((cores - 1))" $$ >/dev/null
export KORVANE_PG_NOSYNC=1
pg_start "$work/pg" "$(free_port)" >/dev/null
# Room for an API and up to four workers of 16 connections each.
echo "max_connections = 300" >>"$work/pg/data/postgresql.conf"
_pg_as "$work/pg" "$KORVANE_PG_BIN/pg_ctl" -D "$work/pg/data" -m fast -w restart -l "$work/pg/postgres.log" >/dev/null
store_start "$work/store" memstore "$(free_port)" >/dev/null
export S3_BUCKET=korvane-bench APP_MODE=local COOKIE_SECURE=false
export LISTEN_ADDR="127.0.0.1:$(free_port)"
export PUBLIC_SITE_URL="http://$LISTEN_ADDR"
"$build/korvane" storage-init >/dev/null

demo="$work/full-match.dem"
demos_dir="${KORVANE_DEMOS_DIR:-$(sed -n 's/^KORVANE_DEMOS_DIR:PATH=//p' "$build/CMakeCache.txt")}"
"$build/korvane-forge" --full-match 1 "${demos_dir:-$root/../shared/demos}/14160.dem" "$demo" >/dev/null

# The benchmark's players sign up from addresses of their own (through the
# loopback proxy the API trusts), as separate players would.
SERVICE_MODE=api WORK_DIR="$work/api" TRUST_PROXY=true TRUSTED_PROXY_CIDRS=127.0.0.1/32 "$build/korvane" >"$work/api.log" 2>&1 &
api_pid=$!

export PYTHONPATH="$root/tools/bench${PYTHONPATH:+:$PYTHONPATH}" PYTHONDONTWRITEBYTECODE=1
python3 - "$build" "$demo" "http://$LISTEN_ADDR" "$work" "$DATABASE_URL" "${DEMOS:-16}" \
  "${CONFIGS:-processes,concurrency}" <<'PY'
import json, os, re, subprocess, sys, time
from bench_client import client, wait_healthy

build, demo, base, work, db_url, count, configs = sys.argv[1:8]
count = int(count)
data = open(demo, "rb").read()
call = client(base, 120)
wait_healthy(call, "scaling_bench")
tick = os.sysconf("SC_CLK_TCK")

def sql(query):
    return subprocess.run(["psql", "-X", "-A", "-t", "-q", db_url, "-c", query], check=True,
                          capture_output=True, text=True).stdout.strip()

def cpu_of(pattern):
    """CPU seconds so far of the processes whose command line contains `pattern`."""
    total = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            cmd = open(f"/proc/{pid}/cmdline", "rb").read().replace(b"\0", b" ").decode(errors="replace")
            if pattern not in cmd:
                continue
            fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / tick
        except OSError:
            pass
    return total

def cpu_of_database():
    """CPU seconds so far of this benchmark's PostgreSQL: the postmaster and its backends."""
    root = int(open(f"{work}/pg/data/postmaster.pid").readline())
    total = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
            if int(pid) == root or int(fields[1]) == root:
                total += (int(fields[11]) + int(fields[12])) / tick
        except OSError:
            pass
    return total

import urllib.error, urllib.request

def register(i):
    req = urllib.request.Request(base + "/api/auth/register", method="POST",
                                 data=json.dumps({"email": f"scale{i}@example.com", "password": "bench-password-1"}).encode(),
                                 headers={"X-Demo-Request": "1", "Content-Type": "application/json",
                                          "X-Forwarded-For": f"198.18.0.{i + 1}"})
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()

accounts = []
for i in range(count):
    status, headers, body = register(i)
    if status >= 300:
        sys.exit(f"scaling_bench: register answered {status}: {body[:200]}")
    accounts.append(re.search(r"(demo_session=[^;]+)", headers.get("Set-Cookie", "")).group(1))

def player_call(i, method, path, body=None, cookie=None):
    """A request of player i, from the player's own address."""
    headers = {"X-Demo-Request": "1", "X-Forwarded-For": f"198.18.0.{i + 1}"}
    if cookie:
        headers["Cookie"] = cookie
    data = None
    if body is not None:
        data = json.dumps(body).encode()
        headers["Content-Type"] = "application/json"
    req = urllib.request.Request(base + path, data=data, method=method, headers=headers)
    try:
        with urllib.request.urlopen(req, timeout=120) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()

def queue_all(run):
    """Every account uploads the match and completes it: `count` parse jobs wait."""
    ids = []
    for i, cookie in enumerate(accounts):
        status, _, body = player_call(i, "POST", "/api/demos", {"name": "full-match.dem", "bytes": len(data),
                                                                "requestId": f"scale-{run}-{i:04d}", "source": "bench"},
                                      cookie=cookie)
        if status != 201:
            sys.exit(f"scaling_bench: creating a demo answered {status}: {body[:300]}")
        created = json.loads(body)
        demo_id, part = created["demo"]["id"], created["partSize"]
        for n, off in enumerate(range(0, len(data), part), start=1):
            url = json.loads(call("GET", f"/api/demos/{demo_id}/parts/{n}", cookie=cookie)[2])["url"]
            assert call("PUT", url, data[off:off + part], raw=True)[0] == 200
        status, _, body = call("POST", f"/api/demos/{demo_id}/complete", cookie=cookie)
        if status != 202:
            sys.exit(f"scaling_bench: completing answered {status}: {body[:300]}")
        ids.append((i, demo_id, cookie))
    return ids

def remove_all(ids):
    for i, demo_id, cookie in ids:
        player_call(i, "DELETE", f"/api/demos/{demo_id}", cookie=cookie)

def run(name, processes, concurrency, cores):
    ids = queue_all(name)
    workers = []
    cpu_list = f"0-{cores - 1}"
    per = cores // processes
    db0, store0 = cpu_of_database(), cpu_of(f"{work}/store")
    start = time.monotonic()
    for p in range(processes):
        env = dict(os.environ, SERVICE_MODE="worker", PARSE_CONCURRENCY=str(concurrency),
                   WORK_DIR=f"{work}/worker-{name}-{p}")
        mask = f"{p * per}-{p * per + per - 1}" if processes > 1 else cpu_list
        log = open(f"{work}/worker-{name}-{p}.log", "w")
        workers.append(subprocess.Popen(["taskset", "-c", mask, f"{build}/korvane"], env=env, stdout=log,
                                        stderr=subprocess.STDOUT))
    while True:
        rows = sql("SELECT status, count(*) FROM demos WHERE NOT deleted GROUP BY 1")
        states = dict(line.split("|") for line in rows.splitlines() if line)
        if int(states.get("ready", 0)) >= count:
            break
        if int(states.get("failed", 0)) or int(states.get("duplicate", 0)):
            sys.exit(f"scaling_bench: {name}: {states}")
        if time.monotonic() - start > 1800:
            sys.exit(f"scaling_bench: {name}: not done after 30 minutes: {states}")
        time.sleep(0.05)
    elapsed = time.monotonic() - start
    worker_cpu = sum(cpu_of(f"{work}/worker-{name}-{p}") for p in range(processes))
    db_cpu, store_cpu = cpu_of_database() - db0, cpu_of(f"{work}/store") - store0
    remove_all(ids)
    # The workers also purge the deleted demos before they stop, so the next
    # run starts with an empty store.
    while sql("SELECT count(*) FROM demos") != "0":
        time.sleep(0.1)
    for w in workers:
        w.terminate()
    for w in workers:
        w.wait(timeout=60)
    return count / (elapsed / 60), elapsed, db_cpu, store_cpu

sets = {
    "processes": [("1x2", 1, 2, 2), ("2x2", 2, 2, 4), ("4x2", 4, 2, 8)],
    "concurrency": [("1x2", 1, 2, 2), ("1x4", 1, 4, 4), ("1x8", 1, 8, 8)],
}
print(f"input: {len(data)} bytes (forged full match, seed 1) x {count} demos; load {os.getloadavg()[0]:.1f}")
print("config      workers x jobs  cores  jobs/min  seconds  vs 1x2  db CPU s  store CPU s")
peer = None
done = {}
for which in configs.split(","):
    for label, processes, conc, cores in sets[which]:
        key = (processes, conc)
        if key not in done:
            done[key] = run(f"{which}-{label}", processes, conc, cores)
        per_min, secs, db_cpu, store_cpu = done[key]
        peer = peer or per_min
        print(f"{which:<11} {processes} x {conc:<10}  {cores:>5}  {per_min:8.1f}  {secs:7.1f}  {per_min / peer:6.2f}  "
              f"{db_cpu:8.1f}  {store_cpu:11.1f}")
if (1, 2) in done and (4, 2) in done:
    print(f"scaling factor 1 -> 4 worker processes: {done[(4, 2)][0] / done[(1, 2)][0]:.2f} (goal >= 3.5)")
if (1, 2) in done and (1, 8) in done:
    print(f"scaling factor concurrency 2 -> 8 in one process: {done[(1, 8)][0] / done[(1, 2)][0]:.2f}")
PY
