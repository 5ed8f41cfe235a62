"""scripts/serve.sh, the main job, as a user runs it (--no-build, the small sample, two workers):
its own PostGIS and Redis, the host app under uvicorn.

- The map's address is the last line of the start-up, after every worker's start-up lines,
  and the lines all workers print alike (the tile cache's banner, the admin-token
  warning) appear once.
- CORS_ORIGINS given in the environment is what the app allows (the script once appended
  a stray "}" to any value given). Unset and empty are the HTTP settings' table
  (test_host_http.py) beside the script's default of the app's own origin.

It runs CPython 3.8's venv of the checkout, so it runs on that interpreter's pass only.
"""
import os
import re
import signal
import subprocess
import sys
import threading
import time

import httpx
import pytest

pytest.importorskip("kavu.tile_gate")

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SERVE = os.path.join(ROOT, "scripts", "serve.sh")
VENV_38 = os.path.join(ROOT, ".venv-3.8")
OTHER = "http://other.example:8123"
BANNER = re.compile(r"^kavu host app: map http://127\.0\.0\.1:(\d+)/ ")

pytestmark = pytest.mark.skipif(
    os.path.realpath(sys.prefix) != os.path.realpath(VENV_38),
    reason="scripts/serve.sh serves with the checkout's CPython 3.8 venv, this is another interpreter")

# The module's start-up lines and the admin-token warning, printed by every worker.
ONCE = ["\u2713 Binary Redis cache initialized (no UTF-8 decoding)", "  - Namespace: mvt_v8",
        "  - decode_responses: False (handles binary data)",
        "TILE_ADMIN_TOKEN is not set: POST /gis/cache/invalidate/{layer_name} is open to every client"]


@pytest.fixture
def served():
    env = dict(os.environ, CORS_ORIGINS=OTHER + ", http://second.example", KAVU_WORKERS="2")
    for name in ("TILE_ADMIN_TOKEN", "REDIS_HOST", "REDIS_PORT", "DATABASE_URL"):
        env.pop(name, None)  # the script's own servers, not the session's
    proc = subprocess.Popen(["bash", SERVE, "--no-build", "--workers", "2", "--no-access-log"], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            start_new_session=True, universal_newlines=True)
    lines = []

    def read():
        for line in proc.stdout:
            lines.append(line.rstrip("\n"))

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    try:
        deadline = time.monotonic() + 240
        while time.monotonic() < deadline and proc.poll() is None and not any(BANNER.match(x) for x in lines):
            time.sleep(0.2)
        assert any(BANNER.match(x) for x in lines), "\n".join(lines)
        time.sleep(1)  # anything printed right after the banner
        yield lines
    finally:
        os.killpg(proc.pid, signal.SIGINT)
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


def test_serve_prints_its_address_last_and_allows_the_given_origins(served):
    lines = served
    banner = [i for i, x in enumerate(lines) if BANNER.match(x)]
    assert len(banner) == 1
    start_up = lines[:banner[0]]
    assert lines[banner[0] + 1:] == []
    assert sum("Application startup complete." in x for x in start_up) == 1
    assert len([x for x in start_up if "Started server process" in x]) == 2  # both workers started first
    for text in ONCE:
        assert sum(x.endswith(text) for x in start_up) == 1, (text, start_up)
    assert sum(x.startswith("  - Redis: 127.0.0.1:") for x in start_up) == 1

    base = "http://127.0.0.1:%s" % BANNER.match(lines[banner[0]]).group(1)
    for origin, allowed in ((OTHER, True), ("http://second.example", True), ("http://third.example", False),
                            (base, False)):
        r = httpx.get(base + "/gis/layers/", headers={"Origin": origin}, timeout=30)
        assert r.status_code == 200
        assert r.headers.get("access-control-allow-origin") == (origin if allowed else None), origin
        assert "Origin" in r.headers["vary"]
