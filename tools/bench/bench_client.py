"""The service benchmarks' HTTP client (standard library only).

call = client(base, timeout) makes requests as the web front end does (the
request-guard header, JSON bodies, a session cookie); raw=True sends bytes
with no headers (presigned store URLs). The helpers wait for the service,
make an account and upload a demo in presigned parts. Each failure ends the
benchmark with a message naming it (`who`).
"""
import json
import re
import sys
import time
import urllib.error
import urllib.request


def client(base, timeout):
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
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()
    return call


def wait_healthy(call, who):
    for _ in range(300):
        try:
            if call("GET", "/api/health")[0] == 200:
                return
        except OSError:
            pass
        time.sleep(0.1)
    sys.exit(f"{who}: the service did not start")


def register(call, who):
    """A new account's session cookie ("demo_session=...")."""
    status, headers, body = call("POST", "/api/auth/register", {"email": "bench@example.com",
                                                                "password": "bench-password-1"})
    if status >= 300:
        sys.exit(f"{who}: register answered {status}: {body[:200]}")
    return re.search(r"(demo_session=[^;]+)", headers.get("Set-Cookie", "")).group(1)


def upload(call, cookie, data, request_id, who):
    """Creates a demo and puts `data` in its parts; returns its id, not yet completed."""
    status, _, body = call("POST", "/api/demos", {"name": "full-match.dem", "bytes": len(data),
                                                  "requestId": request_id, "source": "bench"}, cookie=cookie)
    if status != 201:
        sys.exit(f"{who}: creating the demo answered {status}: {body[:300]}")
    created = json.loads(body)
    demo_id, part_size = created["demo"]["id"], created["partSize"]
    for n, offset in enumerate(range(0, len(data), part_size), start=1):
        url = json.loads(call("GET", f"/api/demos/{demo_id}/parts/{n}", cookie=cookie)[2])["url"]
        assert call("PUT", url, data[offset:offset + part_size], raw=True)[0] == 200
    return demo_id


def wait_parsed(call, cookie, demo_id, who, pause=0.02):
    """Waits until the completed demo's parse ends; exits unless it is "ready"."""
    while (s := json.loads(call("GET", f"/api/demos/{demo_id}", cookie=cookie)[2])["status"]) not in (
            "ready", "failed", "duplicate"):
        time.sleep(pause)
    if s != "ready":
        sys.exit(f"{who}: the demo ended {s}")
