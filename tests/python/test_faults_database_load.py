"""Database backends terminated every half second under load, on uvicorn with
two worker processes, as an operator's fault drill does it.

The host app runs under uvicorn with two workers on the test PostGIS and
Redis. For LOAD_SECONDS the test keeps CONCURRENCY requests in flight (XYZ
tiles, composite tiles, bounding boxes, centroids; fresh and kept-alive
client connections mixed, each client on a source address of its own so
that the rate limits stay out of the way) while, every half second, the
host's backends are terminated and the tile cache is emptied, so that the
requests really reach the database. Then:

  - no worker died: the same two worker processes serve before and after,
    uvicorn spawned no other, and nothing aborted;
  - every request got an HTTP answer (no empty reply, no reset);
  - every answer is 200/204 or a failure its route documents, with its
    documented detail;
  - reads cut off by a terminated backend were read again: statements were
    killed mid-flight, yet nearly every request got its tile.
"""

import asyncio
import json
import os
import random
import re
import sys
import time

import pytest

import app_server
import sample_data
from python_child import child_environment

HOST_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "host")
HOST_APPLICATION = "kavu-host"
WORKERS = 2
CONCURRENCY = 24
LOAD_SECONDS = 30.0
STRIKE_EVERY = 0.5
# Requests a terminated backend may still fail: one whose statement was cut
# off twice in a row (the read is tried once more, not forever).
FAILED_SHARE_MAX = 0.02

LAYERS = ["plots", "beacons", "cadzones", "districts", "lgas"]
COMPOSITE = ",".join(["lgas", "districts", "cadzones", "plots", "beacons"])
EXTENT = sample_data.extent_3857("small")
EXTENT_LONLAT = sample_data.extent_lonlat("small")

TILE_FAILURES = {408: {"Tile generation timeout at zoom %d" % z for z in range(21)},
                 429: {"Too many map requests. Please slow down panning."},
                 500: {"Database error", "Internal server error"}}
# Documented failures of each route: status -> the details it may carry.
DOCUMENTED = {
    "xyz": TILE_FAILURES,
    "composite": TILE_FAILURES,
    "bbox": {408: {"Query timeout"}, 429: {"Too many bbox requests."}, 500: {"Internal server error"}},
    "centroid": {408: {"Centroid calculation timeout"}, 500: {"Database error"}},
}
WORKER_STARTED = re.compile(r"Started server process \[(\d+)\]")
WORKER_DIED = re.compile(r"Child process \[\d+\] died|terminate called")


def random_point(rng):
    return rng.uniform(EXTENT[0], EXTENT[2]), rng.uniform(EXTENT[1], EXTENT[3])


def xyz_request(rng):
    layer = rng.choice(LAYERS)
    z = rng.randint(14, 20)
    return "xyz", "/gis/%s/%d/%d/%d.pbf" % ((layer,) + sample_data.tile_for_3857(*random_point(rng), z)), None


def composite_request(rng):
    tile = sample_data.tile_for_3857(*random_point(rng), rng.randint(14, 19))
    return "composite", "/gis/%s/%d/%d/%d.pbf" % ((COMPOSITE,) + tile), None


def bbox_request(rng):
    # A box of its own each time (never a cache hit); 4326 also reprojects on the database.
    minx, miny, maxx, maxy = EXTENT_LONLAT
    w, h = (maxx - minx) * rng.uniform(0.05, 0.5), (maxy - miny) * rng.uniform(0.05, 0.5)
    x0, y0 = rng.uniform(minx, maxx - w), rng.uniform(miny, maxy - h)
    box = {"minx": x0, "miny": y0, "maxx": x0 + w, "maxy": y0 + h}
    if rng.random() < 0.5:
        (box["minx"], box["miny"]), (box["maxx"], box["maxy"]) = (
            sample_data.lonlat_to_3857(x0, y0), sample_data.lonlat_to_3857(x0 + w, y0 + h))
        box["srid"] = 3857
    return "bbox", "/gis/%s/bbox/" % rng.choice(LAYERS), box


def centroid_request(rng):
    return "centroid", "/gis/%s/" % rng.choice(LAYERS), None


MIX = [xyz_request] * 4 + [composite_request] * 2 + [bbox_request] * 3 + [centroid_request]


def worker_processes(pid):
    """The worker processes uvicorn's supervisor `pid` spawned (not its resource tracker)."""
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            children = [int(p) for p in f.read().split()]
    except OSError:
        return []
    workers = []
    for child in children:
        try:
            with open("/proc/%d/cmdline" % child, "rb") as f:
                if b"spawn_main" in f.read():
                    workers.append(child)
        except OSError:
            pass
    return sorted(workers)


def read_log(path):
    with open(path, errors="replace") as f:
        return f.read()


@pytest.fixture
def two_workers(pg, redis_server, tmp_path):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (HOST_DIR, env.get("PYTHONPATH")) if p)
    # Both workers' pools together stay well inside the server's connection limit.
    env.update(DB_POOL_SIZE="8", DB_MAX_OVERFLOW="8")
    server = app_server.ServerProcess(
        "uvicorn-workers", [sys.executable, "-m", "uvicorn", "app:app", "--host", "127.0.0.1",
                            "--port", "{PORT}", "--workers", str(WORKERS), "--no-access-log",
                            "--log-level", "info", "--timeout-keep-alive", "120"],
        child_environment(env), str(tmp_path))
    server.start()
    try:
        deadline = time.monotonic() + 120
        while read_log(server.log_path).count("Application startup complete.") < WORKERS:
            assert not server.died(), read_log(server.log_path)[-3000:]
            assert time.monotonic() < deadline, read_log(server.log_path)[-3000:]
            time.sleep(0.1)
        yield server
    finally:
        server.stop()


async def strike_backends(pgc, redis, stop, struck):
    """Every STRIKE_EVERY seconds: empty the tile cache, terminate the host's backends."""
    while not stop.is_set():
        await redis.flushdb()
        rows = await pgc.fetch("SELECT pid, state FROM pg_stat_activity WHERE application_name = $1",
                               HOST_APPLICATION)
        for r in rows:
            await pgc.execute("SELECT pg_terminate_backend($1)", r["pid"])
        struck["backends"] += len(rows)
        struck["mid_statement"] += sum(r["state"] == "active" for r in rows)
        try:
            await asyncio.wait_for(stop.wait(), STRIKE_EVERY)
        except asyncio.TimeoutError:
            pass


async def client_load(port, n, rng, stop, answers):
    """A client sending one request after another; a quarter of them ask for a fresh connection."""
    import httpx

    transport = httpx.AsyncHTTPTransport(local_address="127.31.%d.%d" % (1 + n // 250, 1 + n % 250))
    async with httpx.AsyncClient(transport=transport, base_url="http://127.0.0.1:%d" % port,
                                 timeout=60.0) as client:
        while not stop.is_set():
            route, path, params = rng.choice(MIX)(rng)
            headers = {"Connection": "close"} if rng.random() < 0.25 else {}
            try:
                r = await client.get(path, params=params, headers=headers)
                answers.append((route, r.status_code, r.content, r.headers.get("content-type", "")))
            except httpx.TransportError as e:
                answers.append((route, None, repr(e), ""))


def undocumented(answers):
    bad = []
    for route, status, body, content_type in answers:
        if status in (200, 204):
            continue
        detail = None
        if status is not None and content_type.startswith("application/json"):
            detail = json.loads(body).get("detail")
        if status is None or detail not in DOCUMENTED[route].get(status, ()):
            bad.append((route, status, body[:200]))
    return bad


async def test_workers_survive_terminated_backends_under_load(two_workers, pg, redis_server):
    import asyncpg
    import redis.asyncio

    server = two_workers
    before = worker_processes(server.proc.pid)
    started = WORKER_STARTED.findall(read_log(server.log_path))
    assert len(before) == WORKERS and sorted(map(int, started)) == before, (before, started)

    pgc = await asyncpg.connect(pg.dsn)
    cache = redis.asyncio.Redis(host=redis_server.host, port=redis_server.port)
    stop = asyncio.Event()
    struck = {"backends": 0, "mid_statement": 0}
    answers = []
    try:
        striking = asyncio.ensure_future(strike_backends(pgc, cache, stop, struck))
        clients = [asyncio.ensure_future(client_load(server.port, n, random.Random(n), stop, answers))
                   for n in range(CONCURRENCY)]
        await asyncio.sleep(LOAD_SECONDS)
        stop.set()
        await asyncio.wait_for(asyncio.gather(striking, *clients), 90)
    finally:
        stop.set()
        await pgc.close()
        await cache.aclose()

    log = read_log(server.log_path)
    after = worker_processes(server.proc.pid)
    lost = [a for a in answers if a[1] is None]
    failed = [a for a in answers if a[1] not in (None, 200, 204)]
    summary = ("%d answers, %d without an HTTP answer, %d failed; %d workers spawned anew, %d aborted; "
               "%d backends terminated (%d mid-statement)" % (
                   len(answers), len(lost), len(failed), len(WORKER_STARTED.findall(log)) - len(started),
                   log.count("terminate called"), struck["backends"], struck["mid_statement"]))
    print(summary)
    assert after == before and WORKER_STARTED.findall(log) == started, (summary, before, after, log[-3000:])
    assert not WORKER_DIED.search(log), (summary, log[-3000:])
    assert not lost, (summary, lost[:5])
    assert undocumented(answers) == [], (summary, undocumented(answers)[:5])
    # The faults really happened, to statements in flight, and the reads held.
    assert struck["mid_statement"] >= 10, summary
    assert {a[0] for a in answers if a[1] == 200} == set(DOCUMENTED), summary
    assert len(failed) <= FAILED_SHARE_MAX * len(answers), (summary, failed[:5], log[-3000:])
    assert not re.search(r"another operation.* is in progress", log), log[-3000:]
