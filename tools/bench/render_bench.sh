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
#                                          KORVANE_DEMOS_DIR to the build's)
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

source tools/bench/bench_service.sh
export DIST_DIR="$root/web/dist" RENDER_SCRIPT="$root/scripts/render.mjs" MAX_ACTIVE_EXPORTS_PER_USER=100
bench_service_start render-bench

python3 - "$demo" "$runs" "http://$LISTEN_ADDR" "$work" <<'PY'
import json, statistics, subprocess, sys, time
from bench_client import client, register, upload, wait_healthy, wait_parsed

demo, runs, base, work = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
data = open(demo, "rb").read()
who = "render_bench"
call = client(base, 300)
wait_healthy(call, who)
if not json.loads(call("GET", "/api/config")[2])["tacticalExport"]:
    sys.exit("render_bench: the service does not offer tactical exports (Node, Chromium, FFmpeg or the script missing)")

cookie = register(call, who)
demo_id = upload(call, cookie, data, "bench-request-0001", who)
assert call("POST", f"/api/demos/{demo_id}/complete", cookie=cookie)[0] == 202
wait_parsed(call, cookie, demo_id, who, pause=0.1)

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
