"""LOG_FORMAT=json: the host app under uvicorn writes one JSON object per log
line, with the request id the client sent and the tile request's address."""

import json
import os
import sys
import time

import httpx

import app_server
from python_child import child_environment

HOST_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "host")


def test_records_are_json_objects_with_the_request_id(pg, redis_server, redis_db, tmp_path):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (HOST_DIR, env.get("PYTHONPATH")) if p)
    env["LOG_FORMAT"] = "json"
    server = app_server.ServerProcess(
        "uvicorn-json", [sys.executable, "-m", "uvicorn", "app:app", "--host", "127.0.0.1", "--port", "{PORT}",
                         "--log-level", "info", "--access-log"], child_environment(env), str(tmp_path))
    server.start()
    try:
        server.wait_ready(90)
        with httpx.Client(base_url="http://127.0.0.1:%d" % server.port, timeout=30) as c:
            # Below the layer's zoom: answered 204 with an info line of the tile module.
            assert c.get("/gis/plots/7/65/63.pbf", headers={"X-Request-ID": "req-42"}).status_code == 204
            # An id that is not a plain token is replaced by one of the server's own.
            assert c.get("/gis/plots/6/32/31.pbf", headers={"X-Request-ID": "a b\"c"}).status_code == 204
            assert c.get("/gis/layers/").status_code == 200
        time.sleep(0.5)
    finally:
        server.stop()
    with open(server.log_path, errors="replace") as f:
        lines = [line for line in f.read().splitlines() if line.strip()]
    records = []
    for line in lines:
        if line.startswith(("\u2713 ", "  - ")):
            continue  # the tile module's start-up banner goes to standard output, not to a logger
        records.append(json.loads(line))  # every log line is one JSON object
    for r in records:
        assert set(r) >= {"time", "level", "logger", "message", "request_id"}, r
        assert r["time"].endswith("Z") and "T" in r["time"]
    mine = [r for r in records if r["request_id"] == "req-42"]
    tile_line = next(r for r in mine if r["logger"] == "kavu.tile_gate")
    assert tile_line["message"].startswith("Layer plots not available at zoom 7: ")
    assert (tile_line["layer"], tile_line["z"], tile_line["x"], tile_line["y"]) == ("plots", 7, 65, 63)
    access = next(r for r in mine if r["logger"] == "uvicorn.access")
    assert '"GET /gis/plots/7/65/63.pbf HTTP/1.1" 204' in access["message"]
    other = [r for r in records if r["logger"] == "kavu.tile_gate" and "zoom 6" in r["message"]]
    assert other and all(len(r["request_id"]) == 32 and r["request_id"] != "req-42" for r in other)
    assert any(r["logger"] == "uvicorn.error" and "Application startup complete" in r["message"] for r in records)
