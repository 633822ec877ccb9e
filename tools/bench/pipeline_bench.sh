#!/usr/bin/env bash
# The replay pipeline on the forged full match, against its own parse, in one run:
#   1. upload-complete → ready: the service (API and worker in one process, on a
#      throw-away PostgreSQL and store) takes a browser-style upload in presigned
#      parts; the time runs from the complete request until the demo reads
#      "ready". The peer is the replay parse alone over the same file
#      (korvane-bench-parse parse). Goal: ratio at most 1.5.
#   2. wrk on GET /api/demos/{id}/rounds/{round} with a 10-second window that
#      crosses a segment seam, plain and with Accept-Encoding: gzip, at 1, 8
#      and CONNECTIONS connections; the peer is nginx serving files of exactly
#      the same answer bytes in the same run, with one worker per usable core
#      and korvane's send buffer (tools/bench/nginx_peer.sh). Goals: at 64
#      connections at least 0.5x nginx's requests per second; p99 under 50 ms at 1 connection and
#      under 100 ms at 8; the service's peak resident memory under 600 MB.
#   It also prints how the cores were used during the last pipeline run (CPU
#   seconds of the service's threads, the store and the database).
#
#   Every figure is printed with the machine's load averages beside it.
#
#   tools/bench/pipeline_bench.sh [RUNS]     (KORVANE_BUILD_DIR defaults to build)
#   DURATION=10s CONNECTIONS=64 tools/bench/pipeline_bench.sh
#   PARTS=window tools/bench/pipeline_bench.sh     (only 2.; PARTS=pipeline only 1.)
#   KORVANE_SKIP_BUILD=1 tools/bench/pipeline_bench.sh   (the built tools as they are)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
build="${KORVANE_BUILD_DIR:-$root/build}"
runs="${1:-3}"
source scripts/lib/deps.sh
source scripts/lib/postgres.sh
source scripts/lib/store.sh

for tool in wrk nginx; do
  command -v "$tool" >/dev/null || { echo "pipeline_bench: $tool is not installed (apt-get install wrk nginx-light)" >&2; exit 1; }
done
if [ "${KORVANE_SKIP_BUILD:-}" != 1 ]; then
  flock /tmp/korvane-build.lock cmake --build "$build" -j2 --target korvane korvane-forge korvane-bench-parse >/dev/null
fi

source tools/bench/bench_service.sh
source tools/bench/nginx_peer.sh
bench_service_start pipeline-bench
echo "input: $(stat -c %s "$demo") bytes (forged full match, seed 1)"
# The window part's peer; the answer files go into $work/www.
export NGINX_PEER_PORT="$(free_port)" NGINX_PEER_CONF="$work/nginx.conf" NGINX_PEER_DESCRIPTION="$(nginx_peer_describe)"
nginx_peer_conf "$work" "$NGINX_PEER_PORT" "$work/www"

python3 - "$build" "$demo" "$runs" "http://$LISTEN_ADDR" "${DURATION:-10s}" "${CONNECTIONS:-64}" "$service_pid" "$work" \
  "${PARTS:-pipeline,window}" <<'PY'
import json, os, re, statistics, subprocess, sys, time, urllib.request
from bench_client import client, register, upload, wait_healthy, wait_parsed

build, demo, runs, base, duration, connections = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6]
service_pid, work, parts = int(sys.argv[7]), sys.argv[8], sys.argv[9].split(",")
data = open(demo, "rb").read()
tick = os.sysconf("SC_CLK_TCK")

def cpu_seconds():
    """CPU seconds so far of the service's threads (by name), the store's and
    the database's processes (with their backends), and the whole machine."""
    parent, name, used = {}, {}, {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            stat = open(f"/proc/{pid}/stat").read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        parent[int(pid)], name[int(pid)] = int(fields[1]), stat[stat.index("(") + 1:stat.rindex(")")]
        used[int(pid)] = (int(fields[11]) + int(fields[12])) / tick
    def group_of(pid):
        while pid > 1:
            if pid == service_pid:
                return "service"
            cmd = ""
            try:
                cmd = open(f"/proc/{pid}/cmdline").read()
            except OSError:
                pass
            if work + "/store" in cmd:
                return "store"
            if work + "/pg" in cmd:
                return "database"
            pid = parent.get(pid, 0)
        return None
    out = {}
    for pid, sec in used.items():
        group = group_of(pid)
        if group:
            out[group] = out.get(group, 0) + sec
    try:
        for tid in os.listdir(f"/proc/{service_pid}/task"):
            stat = open(f"/proc/{service_pid}/task/{tid}/stat").read()
            fields = stat[stat.rindex(")") + 2:].split()
            key = "service thread " + stat[stat.index("(") + 1:stat.rindex(")")] + " " + tid
            out[key] = (int(fields[11]) + int(fields[12])) / tick
    except OSError:
        pass
    cpu = open("/proc/stat").readline().split()[1:]
    out["machine busy"] = (sum(map(int, cpu)) - int(cpu[3]) - int(cpu[4])) / tick
    return out

call = client(base, 120)
wait_healthy(call, "pipeline_bench")
cookie = register(call, "pipeline_bench")

def loadavg():
    """The machine's load averages (1, 5, 15 min), printed beside each figure:
    the machine is shared, and other work shows in the figures."""
    return "load " + " ".join(open("/proc/loadavg").read().split()[:3])

def demo_status(demo_id):
    return json.loads(call("GET", f"/api/demos/{demo_id}", cookie=cookie)[2])["status"]

pipeline_ms, parse_ms, demo_id = [], [], None
if "pipeline" not in parts:  # the round windows alone: one parse, not timed
    runs = 0
    demo_id = upload(call, cookie, data, "bench-request-window", "pipeline_bench")
    assert call("POST", f"/api/demos/{demo_id}/complete", cookie=cookie)[0] == 202
    wait_parsed(call, cookie, demo_id, "pipeline_bench")
for run in range(runs):
    if demo_id:  # the same file again would end as a duplicate
        call("DELETE", f"/api/demos/{demo_id}", cookie=cookie)
        while call("GET", f"/api/demos/{demo_id}", cookie=cookie)[0] != 404:
            time.sleep(0.05)
        time.sleep(1)
    demo_id = upload(call, cookie, data, f"bench-request-{run:04d}", "pipeline_bench")
    cpu0, t0 = cpu_seconds(), time.monotonic()
    assert call("POST", f"/api/demos/{demo_id}/complete", cookie=cookie)[0] == 202
    complete_ms = (time.monotonic() - t0) * 1000
    while (s := demo_status(demo_id)) not in ("ready", "failed", "duplicate"):
        time.sleep(0.02)
    if s != "ready":
        sys.exit(f"pipeline_bench: the demo ended {s}")
    pipeline_ms.append((time.monotonic() - t0) * 1000)
    cpu1 = cpu_seconds()
    # The peer right after each run, so that both see the machine's load of
    # the moment (other builds come and go on a shared machine).
    alone = json.loads(subprocess.check_output([f"{build}/korvane-bench-parse", "parse", demo, "1"]))
    parse_ms.append(alone["medianMs"])
    print(f"run {run + 1}: pipeline {pipeline_ms[-1]:.0f} ms (the complete request {complete_ms:.0f} ms of it), "
          f"parse alone {parse_ms[-1]:.0f} ms; {loadavg()}", flush=True)

if runs:
    # How the two cores were used in the last run: CPU seconds per process group
    # and per busy service thread, against the run's wall time.
    wall = pipeline_ms[-1] / 1000
    print(f"cores in the last run ({wall:.2f} s wall, {os.cpu_count()} cores):")
    for key in sorted(cpu1, key=lambda k: -(cpu1[k] - cpu0.get(k, 0))):
        used = cpu1[key] - cpu0.get(key, 0)
        if used >= 0.05:
            print(f"  {key:40s} {used:6.2f} s CPU  ({used / wall:.2f} cores)")
    for line in open(work + "/service.log"):
        if "parse run finished" in line:
            last_run = line.strip()
    print("  " + last_run)

    pipe, alone = statistics.median(pipeline_ms), statistics.median(parse_ms)
    print(f"upload-complete -> ready: median {pipe:.0f} ms over {runs} runs ({', '.join(f'{m:.0f}' for m in pipeline_ms)})")
    print(f"Parse alone:              median {alone:.0f} ms over {runs} runs ({', '.join(f'{m:.0f}' for m in parse_ms)}), "
          "each right after a pipeline run")
    print(f"ratio pipeline/parse: {pipe / alone:.2f} (goal <= 1.5); {loadavg()}")

if "window" not in parts:
    sys.exit(0)
match = json.loads(call("GET", f"/api/demos/{demo_id}/match", cookie=cookie)[2])
rnd = next(r for r in match["rounds"] if r["end"] - r["start"] > 40000)
lo = rnd["start"] + 25000  # crosses the seam at 30 s
path = f"/api/demos/{demo_id}/rounds/{rnd['number']}?from={lo}&to={lo + 10000}"

# The peer: nginx serving files of exactly the service's answer bytes, plain
# and gzip-compressed, on loopback, configured as tools/bench/nginx_peer.sh says.
www = os.path.join(work, "www")
os.makedirs(os.path.join(work, "nginx"), exist_ok=True)
os.makedirs(www, exist_ok=True)
plain = call("GET", path, cookie=cookie)[2]
req = urllib.request.Request(base + path, headers={"Cookie": cookie, "Accept-Encoding": "gzip"})
with urllib.request.urlopen(req, timeout=120) as r:
    assert r.headers.get("Content-Encoding") == "gzip"
    packed = r.read()
open(os.path.join(www, "window.json"), "wb").write(plain)
open(os.path.join(www, "window.json.gz"), "wb").write(packed)
for p in (www, os.path.join(www, "window.json"), os.path.join(www, "window.json.gz")):
    os.chmod(p, 0o755 if os.path.isdir(p) else 0o644)
nginx_port = int(os.environ["NGINX_PEER_PORT"])
conf = os.environ["NGINX_PEER_CONF"]
nginx = subprocess.Popen(["nginx", "-c", conf, "-p", os.path.join(work, "nginx")], stderr=subprocess.DEVNULL)
try:
    peer = f"http://127.0.0.1:{nginx_port}"
    for _ in range(100):
        try:
            urllib.request.urlopen(peer + "/window.json", timeout=5).read()
            break
        except OSError:
            time.sleep(0.05)

    def load(url, conns, headers=()):
        time.sleep(1)  # requests the last run left behind finish first
        args = ["wrk", f"-t{min(2, conns)}", f"-c{conns}", f"-d{duration}", "--latency"]
        for h in headers:
            args += ["-H", h]
        out = subprocess.run(args + [url], check=True, capture_output=True, text=True).stdout
        rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
        p99 = re.search(r"99%\s+([\d.]+)(\w+)", out)
        p99_ms = float(p99.group(1)) * {"us": 0.001, "ms": 1, "s": 1000, "m": 60000}[p99.group(2)]
        bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
        errors = re.search(r"Socket errors: (.*)", out)
        note = (f", non-2xx {bad.group(1)}" if bad else "") + (f", socket errors: {errors.group(1)}" if errors else "")
        return rate, p99_ms, note

    def peak_rss_mb():
        for line in open(f"/proc/{service_pid}/status"):
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
        return 0

    def memory_files_mb():
        """Kept answers live in memory files, which are not part of the
        process's resident set: their bytes, counted apart."""
        total = 0
        for fd in os.listdir(f"/proc/{service_pid}/fd"):
            try:
                if os.readlink(f"/proc/{service_pid}/fd/{fd}").startswith("/memfd:"):
                    total += os.stat(f"/proc/{service_pid}/fd/{fd}").st_size
            except OSError:
                pass
        return total / (1 << 20)

    print(f"GET round {rnd['number']} window 10 s across a segment seam: {len(plain)} bytes plain, {len(packed)} gzip; "
          f"wrk {duration} per run; peer nginx serving the same bytes as files")
    print(os.environ["NGINX_PEER_DESCRIPTION"] + f"; korvane on {len(os.sched_getaffinity(0))} usable cores")
    levels = [int(c) for c in str(connections).split(",")] if "," in str(connections) else sorted({1, 8, int(connections)})
    goals = {1: 50, 8: 100}
    for kind, headers, peer_path in (("plain", [], "/window.json"), ("gzip", ["Accept-Encoding: gzip"], "/window.json.gz")):
        for conns in levels:
            ours = load(base + path, conns, [f"Cookie: {cookie}"] + headers)
            theirs = load(peer + peer_path, conns)
            goal = f"p99 goal < {goals[conns]} ms" if conns in goals else "rate goal >= 0.50"
            print(f"  {kind:5s} {conns:3d} conns: korvane {ours[0]:8.1f} req/s p99 {ours[1]:7.1f} ms{ours[2]} | "
                  f"nginx {theirs[0]:8.1f} req/s p99 {theirs[1]:7.1f} ms{theirs[2]} | ratio {ours[0] / theirs[0]:.2f} ({goal}); "
                  f"{loadavg()}", flush=True)
    files = memory_files_mb()
    print(f"service peak resident memory: {peak_rss_mb():.0f} MB, and {files:.1f} MB of kept answers in memory files: "
          f"{peak_rss_mb() + files:.0f} MB (goal < 600); {loadavg()}")
finally:
    nginx.terminate()
    nginx.wait()
PY
