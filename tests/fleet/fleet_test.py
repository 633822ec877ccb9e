#!/usr/bin/env python3
"""A public site of several processes under faults, on this machine only.

Two API and three worker processes over one PostgreSQL and one Ceph cluster
with two RADOS gateways; nginx balances the API processes and the gateways.
Simulated players sign up, upload the forged match in parts through signed
URLs, wait for it to be ready, read round windows and the review, and ask
for one tactical export each, while the test kills a worker with SIGKILL in
the middle of a parse, stops one API process gracefully (a rolling restart),
stops one gateway and restarts PostgreSQL. Afterwards it checks that nothing
was lost or left behind, and prints the figures.

  KORVANE_FLEET=1 fleet_test.py SOURCE_DIR BUILD_DIR     (as root)
  KORVANE_FLEET=1 scripts/test -R fleet
"""
import datetime
import hashlib
import hmac
import json
import os
import random
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET

if os.environ.get("KORVANE_FLEET") != "1":
    print("the fleet test runs only with KORVANE_FLEET=1 (minutes of load on every core)")
    sys.exit(77)

SRC, BUILD = sys.argv[1], sys.argv[2]
KORVANE = os.path.join(BUILD, "korvane")
PLAYERS = int(os.environ.get("FLEET_PLAYERS", "4"))
DEADLINE = time.monotonic() + float(os.environ.get("FLEET_SECONDS", "420"))
work = tempfile.mkdtemp(prefix="korvane-fleet-")
os.chmod(work, 0o755)
children = []  # (name, Popen)
failures = []


def fail(msg):
    failures.append(msg)
    print("FAIL:", msg, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sh(script, env=None):
    """Runs bash with the project's engine functions loaded; returns stdout."""
    prelude = f"set -euo pipefail; cd {SRC}; source scripts/lib/deps.sh; source scripts/lib/postgres.sh; " \
              f"source scripts/lib/store.sh; "
    r = subprocess.run(["bash", "-c", prelude + script], capture_output=True, text=True, env=env)
    if r.returncode != 0:
        raise RuntimeError(f"engine script failed: {script}\n{r.stdout}\n{r.stderr}")
    return r.stdout


def start(name, argv, env):
    log = open(os.path.join(work, name + ".log"), "ab")
    p = subprocess.Popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    children.append((name, p))
    return p


def stop_all():
    for _, p in children:
        if p.poll() is None:
            p.terminate()
    for _, p in children:
        try:
            p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            p.kill()
    try:
        sh(f"store_stop {work}/store; pg_stop {work}/pg")
    except Exception as e:  # a clean-up failure must not hide the test's result
        print("clean-up:", e)


# --- Engines ---------------------------------------------------------------

pg_port, gw1, gw2, api_lb, s3_lb = (free_port() for _ in range(5))
api_ports = [free_port(), free_port()]
env_out = sh(f"export KORVANE_PG_NOSYNC=1; pg_start {work}/pg {pg_port} >/dev/null; "
             f"echo \"max_connections = 300\" >>{work}/pg/data/postgresql.conf; "
             f"_pg_as {work}/pg $KORVANE_PG_BIN/pg_ctl -D {work}/pg/data -m fast -w restart -l {work}/pg/postgres.log "
             f">/dev/null; store_start {work}/store memstore {gw1} >/dev/null; "
             f"store_add_gateway {work}/store second {gw2}; "
             f"echo DATABASE_URL=$DATABASE_URL; echo S3_ACCESS_KEY=$S3_ACCESS_KEY; echo S3_SECRET_KEY=$S3_SECRET_KEY")
engine_env = dict(line.split("=", 1) for line in env_out.splitlines() if "=" in line)

nginx_conf = os.path.join(work, "nginx.conf")
with open(nginx_conf, "w") as f:
    f.write(f"""
worker_processes 2;
pid {work}/nginx.pid;
error_log {work}/nginx.error.log warn;
daemon off;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {work}/nginx-body;
  proxy_temp_path {work}/nginx-proxy;
  client_max_body_size 0;
  proxy_request_buffering off;
  proxy_buffering off;
  proxy_http_version 1.1;
  proxy_read_timeout 300s;
  upstream api {{
    server 127.0.0.1:{api_ports[0]} max_fails=1 fail_timeout=3s;
    server 127.0.0.1:{api_ports[1]} max_fails=1 fail_timeout=3s;
    keepalive 32;
  }}
  upstream gateways {{
    server 127.0.0.1:{gw1} max_fails=1 fail_timeout=3s;
    server 127.0.0.1:{gw2} max_fails=1 fail_timeout=3s;
    keepalive 32;
  }}
  server {{
    listen 127.0.0.1:{api_lb};
    location / {{
      proxy_pass http://api;
      proxy_set_header Host $http_host;
      proxy_set_header Connection "";
      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
      proxy_next_upstream error timeout;
    }}
  }}
  server {{
    listen 127.0.0.1:{s3_lb};
    location / {{
      proxy_pass http://gateways;
      proxy_set_header Host $http_host;
      proxy_set_header Connection "";
      proxy_next_upstream error timeout;
    }}
  }}
}}
""")
start("nginx", ["nginx", "-c", nginx_conf, "-e", f"{work}/nginx.error.log"], dict(os.environ))

site = f"http://127.0.0.1:{api_lb}"
base_env = dict(os.environ)
for k in ("DATABASE_URL", "S3_ENDPOINT", "S3_ACCESS_KEY", "S3_SECRET_KEY", "S3_BUCKET", "WORK_DIR", "LISTEN_ADDR",
          "KORVANE_TEST_PG_ADMIN_URL"):
    base_env.pop(k, None)
base_env.update({
    "APP_MODE": "public", "DATABASE_URL": engine_env["DATABASE_URL"],
    "S3_ENDPOINT": f"http://127.0.0.1:{s3_lb}", "S3_ACCESS_KEY": engine_env["S3_ACCESS_KEY"],
    "S3_SECRET_KEY": engine_env["S3_SECRET_KEY"], "S3_BUCKET": "fleet", "S3_REGION": "us-east-1",
    "PUBLIC_SITE_URL": site, "COOKIE_SECURE": "false", "CLOUD_DEMO_UPLOAD_ENABLED": "true",
    "TRUST_PROXY": "true", "TRUSTED_PROXY_CIDRS": "127.0.0.1/32",
    "DIST_DIR": os.path.join(SRC, "web", "dist"), "RENDER_SCRIPT": os.path.join(SRC, "scripts", "render.mjs"),
    "MAX_ACTIVE_EXPORTS_PER_USER": "5",
})
subprocess.run([KORVANE, "storage-init"], env=base_env, check=True, capture_output=True)


def api_env(i):
    return dict(base_env, SERVICE_MODE="api", LISTEN_ADDR=f"127.0.0.1:{api_ports[i]}", WORK_DIR=f"{work}/api-{i}")


def worker_env(i):
    return dict(base_env, SERVICE_MODE="worker", WORK_DIR=f"{work}/worker-{i}")


apis = [start(f"api-{i}", [KORVANE], api_env(i)) for i in range(2)]
workers = [start(f"worker-{i}", [KORVANE], worker_env(i)) for i in range(3)]


def psql(query):
    return subprocess.run(["psql", "-X", "-A", "-t", "-q", engine_env["DATABASE_URL"], "-c", query],
                          capture_output=True, text=True, check=True).stdout.strip()


# --- The players' client -----------------------------------------------------

stats_lock = threading.Lock()
latencies = {}        # route -> [seconds]
answers = {}          # status class -> count
five_xx = []          # (time, route, status, retried_ok)
pg_restart_window = [None, None]


def route_of(method, url):
    path = urllib.parse.urlparse(url).path
    path = re.sub(r"/[0-9a-f]{48}", "/{id}", path)
    path = re.sub(r"/\d+(?=/|$)", "/{n}", path)
    return f"{method} {path}" if path.startswith("/api/") else f"{method} store"


def request(method, url, body=None, headers=None, raw=False):
    """One attempt: (status, headers, body); status 0 when the connection failed."""
    headers = dict(headers or {})
    data = body
    if body is not None and not raw:
        data = json.dumps(body).encode()
        headers["Content-Type"] = "application/json"
    req = urllib.request.Request(url, data=data, method=method, headers=headers)
    try:
        with urllib.request.urlopen(req, timeout=120) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()
    except OSError as e:
        return 0, {}, str(e).encode()


class Player:
    def __init__(self, n):
        self.n = n
        self.ip = f"198.51.100.{10 + n}"
        self.cookie = None
        self.demo = None
        self.status = None
        self.export = None
        self.export_status = None

    def call(self, method, path, body=None, raw=False, signed=False):
        """A request as the front end makes it, retried while the site answers
        5xx or cannot be reached (a rolling restart, a database restart)."""
        url = path if signed else site + path
        headers = {} if signed else {"X-Demo-Request": "1", "X-Forwarded-For": self.ip}
        if self.cookie and not signed:
            headers["Cookie"] = self.cookie
        route = route_of(method, url)
        for attempt in range(60):
            t0 = time.monotonic()
            status, h, data = request(method, url, body, headers, raw)
            took = time.monotonic() - t0
            with stats_lock:
                latencies.setdefault(route, []).append(took)
                cls = f"{status // 100}xx" if status else "connection"
                answers[cls] = answers.get(cls, 0) + 1
                if status >= 500 or status == 0:
                    five_xx.append([time.monotonic(), route, status, False])
            if status < 500 and status != 0:
                if attempt:
                    with stats_lock:
                        for rec in five_xx:
                            if rec[1] == route and not rec[3]:
                                rec[3] = True
                return status, h, data
            time.sleep(0.5)
        return status, h, data

    def run(self, match):
        status, h, _ = self.call("POST", "/api/auth/register",
                                 {"email": f"player{self.n}@example.com", "password": "fleet-password-1"})
        if status >= 300:
            return fail(f"player {self.n}: register answered {status}")
        self.cookie = re.search(r"(demo_session=[^;]+)", h.get("Set-Cookie", "")).group(1)
        subprocess.run([KORVANE, "account-plan", f"player{self.n}@example.com", "plus"], env=base_env, check=True,
                       capture_output=True)
        status, _, body = self.call("POST", "/api/demos", {"name": "match.dem", "bytes": len(match),
                                                           "requestId": f"fleet-request-{self.n:04d}",
                                                           "source": "upload"})
        if status != 201:
            return fail(f"player {self.n}: create answered {status}: {body[:200]}")
        created = json.loads(body)
        self.demo, part = created["demo"]["id"], created["partSize"]
        for n, off in enumerate(range(0, len(match), part), start=1):
            status, _, body = self.call("GET", f"/api/demos/{self.demo}/parts/{n}")
            url = json.loads(body)["url"]
            status, _, _ = self.call("PUT", url, match[off:off + part], raw=True, signed=True)
            if status != 200:
                return fail(f"player {self.n}: part {n} answered {status}")
        status, _, body = self.call("POST", f"/api/demos/{self.demo}/complete")
        if status not in (200, 202):
            return fail(f"player {self.n}: complete answered {status}: {body[:200]}")
        while time.monotonic() < DEADLINE:
            _, _, body = self.call("GET", f"/api/demos/{self.demo}")
            self.status = json.loads(body).get("status")
            if self.status in ("ready", "failed", "duplicate"):
                break
            time.sleep(0.5)
        if self.status != "ready":
            return
        _, _, body = self.call("GET", f"/api/demos/{self.demo}/match")
        rounds = json.loads(body).get("rounds", [])
        for r in rounds[:3]:
            lo = r.get("start", 0)
            status, _, _ = self.call("GET", f"/api/demos/{self.demo}/rounds/{r['number']}?from={lo}&to={lo + 10000}")
            if status != 200:
                fail(f"player {self.n}: window of round {r['number']} answered {status}")
        status, _, body = self.call("GET", f"/api/demos/{self.demo}/findings")
        findings = json.loads(body) if status == 200 else {}
        kills = [h["kills"][0]["id"] for h in findings.get("highlights", []) if h.get("type") == "kill"][:2]
        if not kills:
            return fail(f"player {self.n}: no kill highlights to export")
        spec = {"mode": "tactical", "view": "global", "fps": 30, "width": 1280, "merged": True, "before": 1000,
                "after": 1000, "killIds": kills}
        status, _, body = self.call("POST", f"/api/demos/{self.demo}/exports", spec)
        if status != 202:
            return fail(f"player {self.n}: export answered {status}: {body[:200]}")
        self.export = json.loads(body)["id"]
        while time.monotonic() < DEADLINE:
            _, _, body = self.call("GET", "/api/exports")
            mine = [e for e in json.loads(body) if e["id"] == self.export]
            self.export_status = mine[0]["status"] if mine else "gone"
            if self.export_status in ("ready", "failed"):
                break
            time.sleep(1)


# --- Faults ------------------------------------------------------------------

def worker_holding_a_parse():
    """The worker process running a parse job right now, found through the
    liveness lock its session holds, or None."""
    rows = psql("SELECT a.client_port FROM queue_jobs j JOIN pg_locks l ON l.locktype = 'advisory' AND "
                "l.classid = 730730 AND l.objid = j.worker_id AND l.granted JOIN pg_stat_activity a ON a.pid = l.pid "
                "WHERE j.state = 'running' AND j.kind = 'parse_demo' LIMIT 1")
    if not rows:
        return None
    out = subprocess.run(["ss", "-tnpH", "state", "established", f"( sport = :{rows} )"], capture_output=True,
                         text=True).stdout
    m = re.search(r"pid=(\d+)", out)
    if not m:
        return None
    pid = int(m.group(1))
    return next((i for i, w in enumerate(workers) if w.pid == pid), None)


fault_log = []


def faults():
    # 1. SIGKILL a worker while it parses; another worker rescues its job.
    while time.monotonic() < DEADLINE:
        i = worker_holding_a_parse()
        if i is not None:
            workers[i].kill()
            workers[i].wait()
            fault_log.append(f"worker-{i} killed mid-parse")
            break
        time.sleep(0.1)
    time.sleep(3)
    # 2. Rolling restart of one API process during requests.
    apis[0].send_signal(signal.SIGTERM)
    code = apis[0].wait(timeout=30)
    fault_log.append(f"api-0 stopped gracefully (exit {code})")
    if code != 0:
        fail(f"api-0 exited {code} on SIGTERM")
    time.sleep(2)
    apis[0] = start("api-0", [KORVANE], api_env(0))
    fault_log.append("api-0 started again")
    time.sleep(3)
    # 3. One gateway stops for good.
    sh(f"_store_stop_one {work}/store rgw-second")
    fault_log.append("gateway 'second' stopped")
    time.sleep(5)
    # 4. PostgreSQL restarts.
    pg_restart_window[0] = time.monotonic()
    sh(f"_pg_as {work}/pg $KORVANE_PG_BIN/pg_ctl -D {work}/pg/data -m fast -w restart -l {work}/pg/postgres.log "
       f">/dev/null")
    pg_restart_window[1] = time.monotonic() + 5  # pools reconnect on their next call
    fault_log.append("PostgreSQL restarted")


# --- S3 listing (Signature Version 4, standard library only) -----------------

def list_bucket():
    keys, token = [], None
    host = f"127.0.0.1:{gw1}"
    while True:
        query = {"list-type": "2", "max-keys": "1000"}
        if token:
            query["continuation-token"] = token
        qs = "&".join(f"{urllib.parse.quote(k, safe='-_.~')}={urllib.parse.quote(v, safe='-_.~')}"
                      for k, v in sorted(query.items()))
        now = datetime.datetime.now(datetime.timezone.utc)
        amz, day = now.strftime("%Y%m%dT%H%M%SZ"), now.strftime("%Y%m%d")
        payload = hashlib.sha256(b"").hexdigest()
        canonical = f"GET\n/fleet\n{qs}\nhost:{host}\nx-amz-content-sha256:{payload}\nx-amz-date:{amz}\n\n" \
                    f"host;x-amz-content-sha256;x-amz-date\n{payload}"
        scope = f"{day}/us-east-1/s3/aws4_request"
        to_sign = f"AWS4-HMAC-SHA256\n{amz}\n{scope}\n{hashlib.sha256(canonical.encode()).hexdigest()}"
        key = ("AWS4" + engine_env["S3_SECRET_KEY"]).encode()
        for part in (day, "us-east-1", "s3", "aws4_request"):
            key = hmac.new(key, part.encode(), hashlib.sha256).digest()
        sig = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
        auth = f"AWS4-HMAC-SHA256 Credential={engine_env['S3_ACCESS_KEY']}/{scope}, " \
               f"SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature={sig}"
        status, _, body = request("GET", f"http://{host}/fleet?{qs}", headers={
            "x-amz-date": amz, "x-amz-content-sha256": payload, "Authorization": auth})
        if status != 200:
            raise RuntimeError(f"listing answered {status}: {body[:300]}")
        root = ET.fromstring(body)
        ns = {"s3": root.tag.split("}")[0].strip("{")}
        keys += [c.find("s3:Key", ns).text for c in root.findall("s3:Contents", ns)]
        if root.findtext("s3:IsTruncated", namespaces=ns) != "true":
            return keys
        token = root.findtext("s3:NextContinuationToken", namespaces=ns)


# --- The run -----------------------------------------------------------------

def main():
    for url in [site + "/api/health"]:
        for _ in range(300):
            if request("GET", url)[0] == 200:
                break
            time.sleep(0.1)
    match_path = os.path.join(work, "match.dem")
    subprocess.run([os.path.join(BUILD, "korvane-forge"), "--full-match", "1",
                    os.path.join(SRC, "..", "shared", "demos", "14160.dem"), match_path], check=True,
                   capture_output=True)
    match = open(match_path, "rb").read()
    started = time.monotonic()
    players = [Player(n) for n in range(PLAYERS)]
    threads = [threading.Thread(target=p.run, args=(match,)) for p in players]
    fault_thread = threading.Thread(target=faults)
    for t in threads:
        t.start()
    fault_thread.start()
    for t in threads + [fault_thread]:
        t.join(max(1, DEADLINE - time.monotonic()))
    elapsed = time.monotonic() - started

    # Let the queue settle: nothing running or waiting any more.
    while time.monotonic() < DEADLINE:
        busy = psql("SELECT count(*) FROM queue_jobs WHERE state IN ('running', 'available', 'retryable', "
                    "'scheduled') AND kind IN ('parse_demo', 'export_tactical')")
        if busy == "0":
            break
        time.sleep(1)

    for p in players:
        if p.status != "ready":
            fail(f"player {p.n}: the demo ended {p.status!r}")
        if p.export_status not in ("ready",):
            err = psql(f"SELECT coalesce(error, '') FROM exports WHERE id = '{p.export}'") if p.export else ""
            if p.export_status != "failed" or not err:
                fail(f"player {p.n}: the export ended {p.export_status!r} {err!r}")
    running = psql("SELECT count(*) FROM queue_jobs WHERE state = 'running'")
    if running != "0":
        fail(f"{running} jobs left running")
    parses = psql("SELECT count(*) FROM queue_jobs WHERE kind = 'parse_demo' AND state = 'completed'")
    if parses != str(PLAYERS):
        fail(f"{parses} parse jobs completed for {PLAYERS} demos")
    # One published run per demo: every segment row names the same run.
    mixed = psql("SELECT count(*) FROM (SELECT demo_id FROM replay_segments GROUP BY 1 "
                 "HAVING count(DISTINCT split_part(object_key, '/', 4)) > 1) d")
    if mixed != "0":
        fail(f"{mixed} demos with segments of more than one run")
    published = psql("SELECT count(DISTINCT demo_id) FROM replay_rounds")
    if published != str(PLAYERS):
        fail(f"{published} demos published for {PLAYERS} uploads")

    # Every object belongs to a demo's original, its published segments or a
    # ready export's videos; nothing staged by a killed or retried attempt stays.
    keys = set(list_bucket())
    expected = set()
    for demo_id, key in (l.split("|") for l in psql("SELECT id, object_key FROM demos").splitlines() if l):
        expected.add(key)
    for key in psql("SELECT object_key FROM replay_segments").splitlines():
        expected.add(key)
    videos = psql("SELECT coalesce(string_agg(f->>'key', E'\\n'), '') FROM exports, "
                  "jsonb_array_elements(CASE WHEN jsonb_typeof(output) = 'array' THEN output ELSE '[]'::jsonb END) f "
                  "WHERE status = 'ready'")
    expected.update(k for k in videos.splitlines() if k)
    stray = sorted(k for k in keys - expected if k != "korvane-health")
    if stray:
        fail(f"{len(stray)} objects no published run or video uses, e.g. {stray[:5]}")
    missing = sorted(k for k in expected - keys if "/replay/" in k or k.endswith("original.dem"))
    if missing:
        fail(f"{len(missing)} published objects are missing, e.g. {missing[:5]}")

    # 5xx only while PostgreSQL restarted, and each such request succeeded when retried.
    lo, hi = pg_restart_window
    for t, route, status, retried in five_xx:
        inside = lo is not None and lo - 1 <= t <= (hi or lo) + 10
        if not retried:
            fail(f"{route} answered {status} and its retries never succeeded")
        elif not inside and status != 0:
            fail(f"{route} answered {status} outside the database restart")

    total = sum(answers.values())
    print(f"fleet: {PLAYERS} players, 2 api + 3 workers, {elapsed:.0f} s; faults: {'; '.join(fault_log)}")
    print(f"requests {total}; by class " + ", ".join(f"{k} {v}" for k, v in sorted(answers.items())))
    print(f"5xx or unreachable: {len(five_xx)} (all retried successfully: {all(r[3] for r in five_xx)})")
    for route, ts in sorted(latencies.items()):
        ts = sorted(ts)
        p99 = ts[min(len(ts) - 1, int(len(ts) * 0.99))]
        print(f"  {route:<48} n={len(ts):<5} p50 {statistics.median(ts) * 1000:8.1f} ms  p99 {p99 * 1000:8.1f} ms")
    jobs = psql("SELECT count(*) FROM queue_jobs WHERE state = 'completed'")
    print(f"jobs completed {jobs} ({int(jobs) / (elapsed / 60):.1f} per minute)")


try:
    main()
except Exception as e:  # an error of the test itself fails it with its trace
    import traceback
    traceback.print_exc()
    fail(f"the test itself failed: {e}")
finally:
    stop_all()
    if failures:
        for name in ("api-0", "api-1", "worker-0", "worker-1", "worker-2"):
            path = os.path.join(work, name + ".log")
            if os.path.exists(path):
                print(f"--- {name} (last lines)")
                print(open(path, errors="replace").read()[-2500:])
    shutil.rmtree(work, ignore_errors=True)
print("1 passed, 0 failed" if not failures else "0 passed, 1 failed")
sys.exit(1 if failures else 0)
