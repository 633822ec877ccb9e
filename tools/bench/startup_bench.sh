#!/usr/bin/env bash
# Start-up of the local service with its own database against today's way, in
# one run. Each figure runs from the first command until GET /api/health
# answers 200:
#   embedded  korvane in local mode with no DATABASE_URL and a DATA_DIR of
#             its own (it runs initdb on a first start, pg_ctl start, the
#             schema, then serves);
#   separate  the way scripts/run started it before: pg_start of
#             scripts/lib/postgres.sh (initdb on a first start, the roles and
#             the database), then korvane with DATABASE_URL.
# Both are measured on a first start (an empty folder) and on a warm restart
# (the same folder after an orderly stop), RUNS times each, interleaved, and
# printed as medians with the ratio embedded / separate (goal: at most 1.0 on
# both). The stop (SIGTERM until no server is left) is printed the same way.
# Neither start contacts the store; the settings of an S3 gateway in the
# environment are used when present, otherwise placeholders.
#
#   tools/bench/startup_bench.sh [RUNS]      (KORVANE_BUILD_DIR defaults to build)
#   KORVANE_PG_NOSYNC=1 tools/bench/startup_bench.sh   (fsync off for both)
#   KORVANE_SKIP_BUILD=1 tools/bench/startup_bench.sh  (the built program as it is)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
build="${KORVANE_BUILD_DIR:-$root/build}"
runs="${1:-5}"
if [ "${KORVANE_SKIP_BUILD:-}" != 1 ]; then
  flock /tmp/korvane-build.lock cmake --build "$build" -j2 --target korvane >/dev/null
fi

work="$(mktemp -d /tmp/korvane-startup-bench.XXXXXX)"
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT

python3 - "$root" "$build" "$runs" "$work" <<'PY'
import os, signal, socket, statistics, subprocess, sys, time, urllib.request

root, build, runs, work = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port

base_env = {k: v for k, v in os.environ.items() if k not in ("DATABASE_URL", "DATA_DIR")}
base_env.setdefault("S3_ENDPOINT", "http://127.0.0.1:9")
base_env.setdefault("S3_ACCESS_KEY", "bench")
base_env.setdefault("S3_SECRET_KEY", "bench")
base_env.update(APP_MODE="local", COOKIE_SECURE="false", WORK_DIR=f"{work}/work")
postgres_sh = f"source {root}/scripts/lib/deps.sh; source {root}/scripts/lib/postgres.sh"

def healthy(port, proc, limit=120):
    url = f"http://127.0.0.1:{port}/api/health"
    until = time.monotonic() + limit
    while time.monotonic() < until:
        if proc.poll() is not None:
            raise SystemExit(f"korvane ended with {proc.returncode}; see {work}")
        try:
            with urllib.request.urlopen(url, timeout=1) as r:
                if r.status == 200:
                    return
        except OSError:
            pass
        time.sleep(0.005)
    raise SystemExit("korvane did not answer /api/health in time")

def servers_in(folder):
    """Live processes whose command line names the folder (the postmaster)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            cmd = open(f"/proc/{pid}/cmdline", "rb").read().replace(b"\0", b" ").decode()
            state = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if folder + "/" in cmd and state != "Z":
            found.append(pid)
    return found

def korvane(env, log):
    port = free_port()
    env = dict(env, LISTEN_ADDR=f"127.0.0.1:{port}")
    return subprocess.Popen([f"{build}/korvane"], env=env, stdout=log, stderr=subprocess.STDOUT), port

def stop(proc):
    proc.send_signal(signal.SIGTERM)
    if proc.wait(timeout=30) != 0:
        raise SystemExit(f"korvane stopped with {proc.returncode}; see {work}")

def embedded(folder):
    """Start until healthy, then stop until no server is left (seconds)."""
    with open(f"{folder}.log", "ab") as log:
        t0 = time.monotonic()
        proc, port = korvane(dict(base_env, DATA_DIR=folder), log)
        healthy(port, proc)
        t1 = time.monotonic()
        stop(proc)
        while servers_in(folder):
            time.sleep(0.002)
        return t1 - t0, time.monotonic() - t1

def separate(folder):
    with open(f"{folder}.log", "ab") as log:
        pg_port = free_port()
        t0 = time.monotonic()
        url = subprocess.run(["bash", "-c", f'{postgres_sh}; pg_start "$1" "$2" >&2; printf %s "$DATABASE_URL"',
                              "pg_start", folder, str(pg_port)],
                             check=True, capture_output=True, text=True).stdout
        proc, port = korvane(dict(base_env, DATABASE_URL=url), log)
        healthy(port, proc)
        t1 = time.monotonic()
        stop(proc)
        subprocess.run(["bash", "-c", f'{postgres_sh}; pg_stop "$1"', "pg_stop", folder], check=True)
        return t1 - t0, time.monotonic() - t1

results = {}
for i in range(runs):
    # Alternate which goes first: the first one meets what the last run left
    # for the disk to write back.
    pair = (("embedded", embedded), ("separate", separate))
    for name, fn in (pair if i % 2 == 0 else pair[::-1]):
        folder = f"{work}/{name}-{i}"
        for phase in ("first", "warm"):
            up, down = fn(folder)
            results.setdefault((name, phase, "start"), []).append(up)
            results.setdefault((name, phase, "stop"), []).append(down)
        subprocess.run(["rm", "-rf", folder])

load = " ".join(open("/proc/loadavg").read().split()[:3])
sync = "off" if os.environ.get("KORVANE_PG_NOSYNC") == "1" else "on"
print(f"local service start-up until /api/health answers, median of {runs} (fsync {sync}; load {load})")
for what in ("start", "stop"):
    for phase, label in (("first", "first start (initdb)"), ("warm", "warm restart")):
        if what == "stop" and phase == "first":
            label = "stop after a first start"
        elif what == "stop":
            label = "stop after a restart"
        e = statistics.median(results[("embedded", phase, what)]) * 1000
        s = statistics.median(results[("separate", phase, what)]) * 1000
        print(f"  {what:5} {label:26} embedded {e:7.0f} ms   separate {s:7.0f} ms   ratio {e / s:4.2f}")
PY
