#!/usr/bin/env python3
"""The local edition's first start on a data folder an earlier version made.

The earlier way: a PostgreSQL cluster made by scripts/lib/postgres.sh in
DATA/pg, a Ceph store in DATA/store, and korvane given both. A player signs
up, uploads a match, which is parsed, exports a kill as a tactical video and
publishes a utility tutorial. Then the new way on the same folder:
the store's objects are copied once (scripts/lib/migrate.sh), korvane runs
with no DATABASE_URL and no store settings, and the account signs in and
reads the demo's match, a round window, the findings, an export's video and
a tutorial's video back byte for byte.

  old_data_folder_test.py SOURCE_DIR BUILD_DIR
"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

SRC, BUILD = sys.argv[1], sys.argv[2]
KORVANE = os.path.join(BUILD, "korvane")
data = tempfile.mkdtemp(prefix="korvane-old-data-")
os.chmod(data, 0o755)
failures = []


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sh(script):
    r = subprocess.run(["bash", "-c", f"set -euo pipefail; cd {SRC}; source scripts/lib/deps.sh; "
                       f"source scripts/lib/postgres.sh; source scripts/lib/store.sh; source scripts/lib/migrate.sh; "
                       + script], capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"{script}\n{r.stdout}\n{r.stderr}")
    return r.stdout + r.stderr


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("S3_", "STORAGE_", "FROM_")) and k not in ("DATABASE_URL", "DATA_DIR", "WORK_DIR")}
    env.update(extra)
    return env


def call(base, method, path, body=None, cookie=None, raw=False, content_type=None):
    headers = {} if raw else {"X-Demo-Request": "1"}
    if content_type:
        headers["Content-Type"] = content_type
    if cookie:
        headers["Cookie"] = cookie
    data_bytes = body
    if body is not None and not raw and not content_type:
        data_bytes = json.dumps(body).encode()
        headers["Content-Type"] = "application/json"
    req = urllib.request.Request(path if path.startswith("http") else base + path, data=data_bytes, method=method,
                                 headers=headers)
    try:
        with urllib.request.urlopen(req, timeout=120) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def wait_healthy(base, proc, log):
    for _ in range(600):
        try:
            if call(base, "GET", "/api/health")[0] == 200:
                return
        except OSError:
            pass
        if proc.poll() is not None:
            raise RuntimeError("korvane stopped:\n" + open(log).read()[-3000:])
        time.sleep(0.1)
    raise RuntimeError("korvane did not answer:\n" + open(log).read()[-3000:])


def start_korvane(env, name):
    port = free_port()
    log = os.path.join(data, name + ".log")
    env = dict(env, APP_MODE="local", LISTEN_ADDR=f"127.0.0.1:{port}", COOKIE_SECURE="false",
               PUBLIC_SITE_URL=f"http://127.0.0.1:{port}", WORK_DIR=os.path.join(data, "work"),
               DIST_DIR=os.path.join(SRC, "web", "dist"), RENDER_SCRIPT=os.path.join(SRC, "scripts", "render.mjs"))
    proc = subprocess.Popen([KORVANE], env=env, stdout=open(log, "w"), stderr=subprocess.STDOUT)
    base = f"http://127.0.0.1:{port}"
    wait_healthy(base, proc, log)
    return proc, base, log


def stop(proc):
    proc.terminate()
    code = proc.wait(timeout=40)
    if code != 0:
        failures.append(f"korvane exited {code}")


def reads(base, cookie, demo, export=None, tutorial=None):
    """What the player reads: the demo's match, a window of its first round
    and its findings, the export's video and the tutorial's video."""
    out = {}
    if export:
        url = json.loads(call(base, "GET", f"/api/exports/{export}/files/1", cookie=cookie)[2])["url"]
        out["export video"] = call(base, "GET", url, raw=True)[0:3:2]
    if tutorial:
        out["tutorial video"] = call(base, "GET", f"/api/utility/tutorials/{tutorial}/video", cookie=cookie)[0:3:2]
    status, _, match = call(base, "GET", f"/api/demos/{demo}/match", cookie=cookie)
    out["match"] = (status, match)
    rnd = json.loads(match)["rounds"][0]
    path = f"/api/demos/{demo}/rounds/{rnd['number']}?from={rnd['start']}&to={rnd['start'] + 20000}"
    out["window"] = call(base, "GET", path, cookie=cookie)[0:3:2]
    out["findings"] = call(base, "GET", f"/api/demos/{demo}/findings", cookie=cookie)[0:3:2]
    return out


def make_export(base, cookie, demo):
    """A tactical export of the demo's first kill, rendered; its id."""
    findings = json.loads(call(base, "GET", f"/api/demos/{demo}/findings", cookie=cookie)[2])
    kill = next(h["kills"][0]["id"] for h in findings["highlights"] if h["type"] == "kill")
    spec = {"mode": "tactical", "view": "global", "fps": 30, "width": 1280, "merged": True, "before": 1000,
            "after": 1000, "killIds": [kill]}
    status, _, body = call(base, "POST", f"/api/demos/{demo}/exports", spec, cookie)
    assert status == 202, body
    export = json.loads(body)["id"]
    for _ in range(1800):
        mine = [e for e in json.loads(call(base, "GET", "/api/exports", cookie=cookie)[2]) if e["id"] == export]
        if mine and mine[0]["status"] in ("ready", "failed"):
            break
        time.sleep(0.1)
    assert mine and mine[0]["status"] == "ready", mine
    return export


def make_tutorial(base, cookie):
    """A published utility tutorial with a small real MP4; its id."""
    video = os.path.join(data, "clip.mp4")
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=160x90:rate=10",
                    "-t", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart", "-y", video],
                   check=True)
    meta = {"map": "de_mirage", "kind": "smoke", "title": "窗口烟", "target": "A 点窗口",
            "instructions": "站在箱子边，瞄准天线后跳投。", "requestId": "11112222-3333-4444-5555-666677778888"}
    boundary = "korvaneOldDataBoundary"
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n{json.dumps(meta)}\r\n"
            f"--{boundary}\r\nContent-Disposition: form-data; name=\"video\"; filename=\"clip.mp4\"\r\n"
            f"Content-Type: video/mp4\r\n\r\n").encode() + open(video, "rb").read() + f"\r\n--{boundary}--\r\n".encode()
    status, _, answer = call(base, "POST", "/api/utility/tutorials", body, cookie,
                             content_type=f"multipart/form-data; boundary={boundary}")
    assert status in (200, 201), answer
    return json.loads(answer)["id"]


def main():
    match_path = os.path.join(data, "match.dem")
    subprocess.run([os.path.join(BUILD, "korvane-forge"), "--full-match", "2",
                    os.path.join(SRC, "..", "shared", "demos", "14160.dem"), match_path], check=True,
                   capture_output=True)
    match = open(match_path, "rb").read()

    # The earlier version's way, as its scripts/run set it up.
    out = sh(f"export KORVANE_PG_NOSYNC=1; pg_start {data}/pg {free_port()} >/dev/null; "
             f"store_start {data}/store bluestore {free_port()} >/dev/null; "
             f"echo DATABASE_URL=$DATABASE_URL; echo S3_ENDPOINT=$S3_ENDPOINT; "
             f"echo S3_ACCESS_KEY=$S3_ACCESS_KEY; echo S3_SECRET_KEY=$S3_SECRET_KEY")
    old = dict(line.split("=", 1) for line in out.splitlines() if re.match(r"^[A-Z_0-9]+=", line))
    old_env = clean_env(DATABASE_URL=old["DATABASE_URL"], S3_ENDPOINT=old["S3_ENDPOINT"],
                        S3_ACCESS_KEY=old["S3_ACCESS_KEY"], S3_SECRET_KEY=old["S3_SECRET_KEY"], S3_BUCKET="cs2-private")
    subprocess.run([KORVANE, "storage-init"], env=dict(old_env, PUBLIC_SITE_URL="http://127.0.0.1:8080"), check=True,
                   capture_output=True)
    proc, base, _ = start_korvane(old_env, "old")
    status, headers, body = call(base, "POST", "/api/auth/register",
                                 {"email": "player@example.com", "password": "old-password-1"})
    assert status < 300, body
    cookie = re.search(r"(demo_session=[^;]+)", headers.get("Set-Cookie", "")).group(1)
    status, _, body = call(base, "POST", "/api/demos", {"name": "match.dem", "bytes": len(match),
                                                        "requestId": "old-request-0001", "source": "upload"}, cookie)
    assert status == 201, body
    created = json.loads(body)
    demo, part = created["demo"]["id"], created["partSize"]
    for n, off in enumerate(range(0, len(match), part), start=1):
        url = json.loads(call(base, "GET", f"/api/demos/{demo}/parts/{n}", cookie=cookie)[2])["url"]
        assert call(base, "PUT", url, match[off:off + part], raw=True)[0] == 200
    assert call(base, "POST", f"/api/demos/{demo}/complete", cookie=cookie)[0] == 202
    for _ in range(1200):
        state = json.loads(call(base, "GET", f"/api/demos/{demo}", cookie=cookie)[2])["status"]
        if state in ("ready", "failed"):
            break
        time.sleep(0.1)
    assert state == "ready", state
    export, tutorial = make_export(base, cookie, demo), make_tutorial(base, cookie)
    before = reads(base, cookie, demo, export, tutorial)
    stop(proc)
    sh(f"pg_stop {data}/pg; store_stop {data}/store")

    # The new local edition on the same folder.
    migrated = sh(f"migrate_old_store {data} {KORVANE}")
    if "copied; the earlier store stays" not in migrated:
        failures.append("the old store was not copied:\n" + migrated)
    new_env = clean_env(DATA_DIR=data)
    proc, base, log = start_korvane(new_env, "new")
    status, headers, body = call(base, "POST", "/api/auth/login",
                                 {"email": "player@example.com", "password": "old-password-1"})
    if status >= 300:
        failures.append(f"sign-in answered {status}: {body[:200]}")
    else:
        cookie = re.search(r"(demo_session=[^;]+)", headers.get("Set-Cookie", "")).group(1)
        after = reads(base, cookie, demo, export, tutorial)
        for what in before:
            if before[what][0] != 200:
                failures.append(f"{what} did not read before the change: {before[what][0]}")
            elif after[what] != before[what]:
                failures.append(f"{what} reads differently: {after[what][0]}, {len(after[what][1])} bytes "
                                f"against {len(before[what][1])}")
    stop(proc)
    # The old store is kept, and a second start copies nothing again.
    if not os.path.isfile(os.path.join(data, "store", "fsid")):
        failures.append("the earlier store was removed")
    if sh(f"migrate_old_store {data} {KORVANE}").strip():
        failures.append("the copy ran a second time")
    if failures:
        print(open(log).read()[-3000:])


try:
    main()
except Exception as e:  # the test's own failure fails it with its trace
    import traceback
    traceback.print_exc()
    failures.append(str(e))
finally:
    try:
        sh(f"pg_stop {data}/pg; store_stop {data}/store")
    except Exception:
        pass
    shutil.rmtree(data, ignore_errors=True)
for f in failures:
    print("FAIL:", f)
print("1 passed, 0 failed" if not failures else "0 passed, 1 failed")
sys.exit(1 if failures else 0)
