#!/usr/bin/env bash
# The tactical renderer against the video's own length, in one run: the
# service (API and worker in one process, on a throw-away PostgreSQL and store)
# parses the forged full match, then renders a merged 1280-wide, 30 fps
# tactical export of about 60 seconds of kills. The time runs from the moment
# the export reads "exporting" until it reads "ready" (plan, Chromium start,
# drawing, JPEG frames out of the page, H.264 encoding, upload). The peer is
# the length of the video it made (ffprobe). Goal: ratio at most 1.0.
#
#   tools/bench/render_bench.sh [RUNS]     (KORVANE_BUILD_DIR defaults to build,
#                                          KORVANE_DEMOS_DIR to ../shared/demos)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
build="${KORVANE_BUILD_DIR:-$root/build}"
runs="${1:-1}"
source scripts/lib/deps.sh
source scripts/lib/postgres.sh
source scripts/lib/store.sh

flock /tmp/korvane-build.lock cmake --build "$build" -j2 --target korvane korvane-forge >/dev/null
[ -f web/dist/index.html ] || build_web "$root"
install_render "$root"

work="$(mktemp -d /tmp/korvane-render-bench.XXXXXX)"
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
export DIST_DIR="$root/web/dist" RENDER_SCRIPT="$root/scripts/render.mjs" MAX_ACTIVE_EXPORTS_PER_USER=100
"$build/korvane" storage-init >/dev/null

demo="$work/full-match.dem"
"$build/korvane-forge" --full-match 1 "${KORVANE_DEMOS_DIR:-$root/../shared/demos}/14160.dem" "$demo" >/dev/null

"$build/korvane" >"$work/service.log" 2>&1 &
service_pid=$!

python3 - "$demo" "$runs" "http://$LISTEN_ADDR" "$work" <<'PY'
import json, re, statistics, subprocess, sys, time, urllib.request, urllib.error

demo, runs, base, work = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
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
        with urllib.request.urlopen(req, timeout=300) as r:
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
    sys.exit("render_bench: the service did not start")
if not json.loads(call("GET", "/api/config")[2])["tacticalExport"]:
    sys.exit("render_bench: the service does not offer tactical exports (Node, Chromium, FFmpeg or the script missing)")

status, headers, body = call("POST", "/api/auth/register", {"email": "bench@example.com", "password": "bench-password-1"})
cookie = re.search(r"(demo_session=[^;]+)", headers.get("Set-Cookie", "")).group(1)
status, _, body = call("POST", "/api/demos", {"name": "full-match.dem", "bytes": len(data), "requestId": "bench-request-0001",
                                                  "source": "bench"}, cookie=cookie)
if status != 201:
    sys.exit(f"render_bench: creating the demo answered {status}: {body[:300]}")
created = json.loads(body)
demo_id, part_size = created["demo"]["id"], created["partSize"]
for n, offset in enumerate(range(0, len(data), part_size), start=1):
    url = json.loads(call("GET", f"/api/demos/{demo_id}/parts/{n}", cookie=cookie)[2])["url"]
    assert call("PUT", url, data[offset:offset + part_size], raw=True)[0] == 200
assert call("POST", f"/api/demos/{demo_id}/complete", cookie=cookie)[0] == 202
while (s := json.loads(call("GET", f"/api/demos/{demo_id}", cookie=cookie)[2])["status"]) not in ("ready", "failed"):
    time.sleep(0.1)
if s != "ready":
    sys.exit(f"render_bench: the demo ended {s}")

findings = json.loads(call("GET", f"/api/demos/{demo_id}/findings", cookie=cookie)[2])
kills = [h["kills"][0]["id"] for h in findings["highlights"] if h["type"] == "kill"]

def spec(ids, before, after):
    return {"mode": "tactical", "view": "global", "fps": 30, "width": 1280, "merged": True,
            "before": before, "after": after, "killIds": ids}

# Kills from the start of the match until their clips add up to 60 seconds.
def plan(before, after):
    chosen, total = [], 0
    for k in kills:
        clips = json.loads(call("POST", f"/api/demos/{demo_id}/exports/preview", spec(chosen + [k], before, after), cookie)[2])
        chosen.append(k)
        total = sum(c["end"] - c["start"] for c in clips)
        if total >= 60000:
            break
    return chosen, total

# The padding whose kills come closest to 60 seconds.
options = [(before, 4000, *plan(before, 4000)) for before in (6000, 5000, 4000, 3000, 2000)]
before, after, chosen, total = min(options, key=lambda o: abs(o[3] - 60000))

ratios = []
for run in range(runs):
    if run:  # identical requests share one export: vary the padding by a millisecond
        before -= 1
        chosen, total = plan(before, after)
    status, _, body = call("POST", f"/api/demos/{demo_id}/exports", spec(chosen, before, after), cookie)
    if status != 202:
        sys.exit(f"render_bench: create answered {status}: {body[:200]}")
    export_id = json.loads(body)["id"]
    def current():
        return next(e for e in json.loads(call("GET", "/api/exports", cookie=cookie)[2]) if e["id"] == export_id)
    while current()["status"] in ("queued",):
        time.sleep(0.01)
    t0 = time.monotonic()
    while (e := current())["status"] not in ("ready", "failed", "retrying"):
        time.sleep(0.05)
    took = time.monotonic() - t0
    if e["status"] != "ready":
        sys.exit(f"render_bench: the export ended {e['status']}: {e.get('error')}\n" + open(f"{work}/service.log").read()[-3000:])
    url = json.loads(call("GET", f"/api/exports/{export_id}/files/1", cookie=cookie)[2])["url"]
    video = f"{work}/bench-{run}.mp4"
    with open(video, "wb") as f:
        f.write(call("GET", url, raw=True)[2])
    probe = json.loads(subprocess.check_output(["ffprobe", "-v", "error", "-show_entries",
                                                "format=duration:stream=width,height,r_frame_rate", "-of", "json", video]))
    length = float(probe["format"]["duration"])
    st = probe["streams"][0]
    ratios.append(took / length)
    print(f"run {run + 1}: {len(chosen)} clips, planned {total / 1000:.1f} s; video {st['width']}x{st['height']} "
          f"{st['r_frame_rate']} fps, {length:.2f} s; exporting -> ready {took:.1f} s")
print(f"ratio render time / video length: {statistics.median(ratios):.2f} (median of {runs}; goal <= 1.0)")
PY
