"""The deployment's metrics against what a client sent and saw.

The host app runs under uvicorn with two workers, metrics on (a directory of
their own, the scrape port of KAVU_METRICS_PORT), once with the fast lane and
once without it. A scripted mix goes to each: misses and hits of every layer,
a composite tile, HEAD, a bounding box, an empty 204, an unknown layer's 404,
a refused client's 429, a statement cut off by its time-out (408), an
invalidation and a survey plan. Then every request counter, the duration
histograms' counts and the tile sizes must be exactly what the client's own
view of the answers gives, and the same with and without the lane; any
worker answers a scrape with the sum of both; a worker killed keeps its
counts.
"""

import asyncio
import json
import os
import re
import shutil
import signal
import sys
import time
from collections import Counter

import pytest

import app_server
import sample_data
import services
from python_child import child_environment

HOST_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "host")
WORKERS = 2
REFUSED_CLIENT = "127.77.0.1"
SERIES = re.compile(r'^([a-z_]+)(?:\{([^}]*)\})? (\S+)$')


def zoom_band(z):
    for top, band in ((6, "0-6"), (10, "7-10"), (14, "11-14"), (16, "15-16")):
        if z <= top:
            return band
    return "17+"


def parse(text):
    """{(name, frozenset of label pairs): value}"""
    series = {}
    for line in text.splitlines():
        m = SERIES.match(line)
        if m:
            labels = frozenset(re.findall(r'([a-z_]+)="([^"]*)"', m.group(2) or ""))
            series[(m.group(1), labels)] = float(m.group(3))
    return series


def family(series, name, **fixed):
    """{labels dict as sorted tuple: value} of one family, optionally with some labels fixed."""
    out = {}
    for (n, labels), value in series.items():
        d = dict(labels)
        if n == name and all(d.get(k) == v for k, v in fixed.items()):
            out[tuple(sorted((k, v) for k, v in d.items() if k not in fixed))] = value
    return out


def read_log(path):
    with open(path, errors="replace") as f:
        return f.read()


def start_metered(tmp_path, name, fast_lane):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (HOST_DIR, env.get("PYTHONPATH")) if p)
    metrics_dir = tmp_path / ("metrics-" + name)
    port = services.free_port()
    env.update(DB_POOL_SIZE="4", DB_MAX_OVERFLOW="4", KAVU_METRICS_DIR=str(metrics_dir),
               KAVU_METRICS_PORT=str(port), TILE_FAST_LANE="1" if fast_lane else "0",
               KAVU_TILE_TIMEOUT_Z6="0.4")
    server = app_server.ServerProcess(
        "uvicorn-" + name, [sys.executable, "-m", "uvicorn", "app:app", "--host", "127.0.0.1", "--port", "{PORT}",
                            "--workers", str(WORKERS), "--no-access-log", "--log-level", "info"],
        child_environment(env), str(tmp_path))
    server.start()
    deadline = time.monotonic() + 120
    while read_log(server.log_path).count("Application startup complete.") < WORKERS:
        assert not server.died(), read_log(server.log_path)[-3000:]
        assert time.monotonic() < deadline, read_log(server.log_path)[-3000:]
        time.sleep(0.1)
    server.metrics_port = port
    server.metrics_dir = metrics_dir
    return server


async def scrape(port):
    for _ in range(5):
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            writer.write(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
            answer = await reader.read()
            writer.close()
            break
        except ConnectionError:  # queued on the listening socket of a worker just killed
            await asyncio.sleep(0.1)
    head, _, body = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200"), head
    return parse(body.decode())


class Sent(object):
    """What the client sent and saw, as the metrics should count it."""

    def __init__(self):
        self.requests = Counter()   # (route, layer, zoom, cache, status class)
        self.durations = Counter()  # (route, layer, zoom, cache)
        self.tile_bytes = {}        # layer -> [sizes]

    def saw(self, route, layer, zoom, response, body_bytes=None):
        status = response.status_code
        tile_route = route in ("xyz", "composite", "bbox", "centroid")
        if not tile_route:
            cache = "bypass"
        elif response.headers.get("x-cache") == "HIT":
            cache = "hit"
        elif status >= 500 or status == 408:
            cache = "error"
        elif 200 <= status < 400:
            cache = "miss"
        else:
            cache = "bypass"
        self.requests[(route, layer, zoom, cache, "%dxx" % (status // 100))] += 1
        self.durations[(route, layer, zoom, cache)] += 1
        if route in ("xyz", "composite", "bbox") and status == 200:
            size = len(response.content) if body_bytes is None else body_bytes
            self.tile_bytes.setdefault(layer, []).append(size)
        return response


async def scripted_mix(base_url, pg, redis, sent):
    import asyncpg
    import httpx

    tiles = sample_data.known_tiles("small")
    headers = {"Accept-Encoding": "identity"}

    def client(address=None):
        transport = httpx.AsyncHTTPTransport(local_address=address) if address else None
        return httpx.AsyncClient(base_url=base_url, headers=headers, timeout=30.0, transport=transport)

    async with client("127.78.0.1") as c:
        for layer, (z, x, y) in sorted(tiles.items()):
            for _ in range(3):  # a miss, then hits
                sent.saw("xyz", layer, zoom_band(z), await c.get("/gis/%s/%d/%d/%d.pbf" % (layer, z, x, y)))
            r = await c.head("/gis/%s/%d/%d/%d.pbf" % (layer, z, x, y))
            # The application hands the body over for HEAD too; the server leaves it out.
            sent.saw("xyz", layer, zoom_band(z), r, body_bytes=int(r.headers.get("content-length", 0)))
        z, x, y = sample_data.known_tile(16, "plots", "small")
        for _ in range(2):
            sent.saw("composite", "none", "15-16", await c.get("/gis/plots,beacons/%d/%d/%d.pbf" % (z, x, y)))
        sent.saw("xyz", "plots", "7-10", await c.get("/gis/plots/7/1/1.pbf"))  # below its zoom: 204
        sent.saw("xyz", "unknown", "15-16", await c.get("/gis/parcels/16/1/1.pbf"))  # 404
        minx, miny, maxx, maxy = sample_data.extent_lonlat("small")
        box = {"minx": minx, "miny": miny, "maxx": minx + (maxx - minx) / 4, "maxy": miny + (maxy - miny) / 4}
        sent.saw("bbox", "plots", "none", await c.get("/gis/plots/bbox/", params=box))
        sent.saw("zoom_info", "plots", "none", await c.get("/gis/plots/zoom-info/"))
        sent.saw("layers", "none", "none", await c.get("/gis/layers/"))
        r = await c.post("/gis/cache/invalidate/beacons")
        sent.saw("invalidate", "beacons", "none", r)
        sent.invalidated = r.json()["data"]
        plot_no = sample_data.known_plot_numbers("small")[1]
        sent.saw("plans", "none", "none", await c.get("/plans/%s" % plot_no))
        sent.saw("other", "none", "none", await c.get("/no/such/page"))

        # A statement that outlives its bound: the layer's table held locked.
        lock = await asyncpg.connect(pg.dsn)
        try:
            tr = lock.transaction()
            await tr.start()
            await lock.execute('LOCK TABLE "GIS"."LGAs" IN ACCESS EXCLUSIVE MODE')
            z, x, y = sample_data.known_tile(5, "lgas", "small")
            sent.saw("xyz", "lgas", "0-6", await c.get("/gis/lgas/%d/%d/%d.pbf" % (z, x, y)))
            await tr.rollback()
        finally:
            await lock.close()

    redis.set("rate_limit:gis:" + REFUSED_CLIENT, 10 ** 6, ex=60)
    async with client(REFUSED_CLIENT) as c:
        z, x, y = tiles["plots"]
        sent.saw("xyz", "plots", zoom_band(z), await c.get("/gis/plots/%d/%d/%d.pbf" % (z, x, y)))


def check_against(sent, series):
    requests = family(series, "kavu_requests_total")
    expected = {tuple(sorted(zip(("route", "layer", "zoom", "cache", "status"), k))): float(v)
                for k, v in sent.requests.items()}
    assert requests == expected
    counts = family(series, "kavu_request_duration_seconds_count")
    assert counts == {tuple(sorted(zip(("route", "layer", "zoom", "cache"), k))): float(v)
                      for k, v in sent.durations.items()}
    for layer, sizes in sent.tile_bytes.items():
        assert series[("kavu_tile_bytes_count", frozenset({("layer", layer)}))] == len(sizes), layer
        assert series[("kavu_tile_bytes_sum", frozenset({("layer", layer)}))] == sum(sizes), layer
    assert family(series, "kavu_rate_limit_refusals_total") == {(("route", "xyz"),): 1.0}
    assert series[("kavu_db_timeouts_total", frozenset())] == 1
    assert family(series, "kavu_invalidations_total") == {(("cause", "manual"),): 1.0}
    keys = family(series, "kavu_invalidated_keys_total")
    assert keys == ({(("cause", "manual"),): float(sent.invalidated["deleted_count"])}
                    if sent.invalidated.get("deleted_count") else {})
    assert family(series, "kavu_plans_total") == {(("kind", "plan"),): 1.0}
    assert family(series, "kavu_plan_duration_seconds_count") == {(("kind", "plan"),): 1.0}
    # Every cache write and count-and-read was timed, none failed.
    assert family(series, "kavu_redis_failures_total") == {}
    timed = family(series, "kavu_redis_duration_seconds_count")
    assert timed[(("operation", "set"),)] >= 1
    assert timed.get((("operation", "count_and_read"),), 0) + timed.get((("operation", "count"),), 0) >= 1
    statements = family(series, "kavu_db_statement_duration_seconds_count")
    assert sum(statements.values()) >= len(sample_data.known_tiles("small"))


@pytest.mark.parametrize("fast_lane", [True, False], ids=["lane", "router"])
async def test_counts_are_what_the_clients_sent(pg, redis_server, redis_db, tmp_path, fast_lane):
    redis_db.flushdb()
    server = start_metered(tmp_path, "lane" if fast_lane else "router", fast_lane)
    try:
        sent = Sent()
        await scripted_mix("http://127.0.0.1:%d" % server.port, pg, redis_db, sent)
        await asyncio.sleep(0.3)  # the last answer's figures are recorded after its last byte
        scrapes = [await scrape(server.metrics_port) for _ in range(6)]  # SO_REUSEPORT: both workers answer
        for series in scrapes:
            check_against(sent, series)
        assert len(list(server.metrics_dir.glob("kavu-*.metrics"))) == WORKERS

        # A worker that dies keeps its counts (its gauges go).
        log = read_log(server.log_path)
        pids = sorted(set(int(p) for p in re.findall(r"Started server process \[(\d+)\]", log)))
        workers = [p for p in pids if p != server.proc.pid]
        os.kill(workers[0], signal.SIGKILL)
        deadline = time.monotonic() + 10
        while os.path.exists(os.path.join(str(server.metrics_dir), "kavu-%d.metrics" % workers[0])):
            check_against(sent, await scrape(server.metrics_port))
            assert time.monotonic() < deadline
            await asyncio.sleep(0.1)
        check_against(sent, await scrape(server.metrics_port))
        assert (server.metrics_dir / "archive.metrics").exists()
    finally:
        server.stop()


async def test_labels_stay_in_their_fixed_sets(pg, redis_server, redis_db, tmp_path):
    """Whatever a client puts in a path, no new series appears."""
    import httpx

    redis_db.flushdb()
    server = start_metered(tmp_path, "labels", True)
    try:
        with httpx.Client(base_url="http://127.0.0.1:%d" % server.port, timeout=30) as c:
            for i in range(40):
                c.get("/gis/layer%d/%d/1/1.pbf" % (i, i))
                c.get("/gis/plots/%d/0/0.pbf" % (1000 + i))
                c.get("/random/%d" % i)
        await asyncio.sleep(0.3)
        series = await scrape(server.metrics_port)
        labels = {dict(k[1]).get("layer") for k in series if k[0] == "kavu_requests_total"}
        zooms = {dict(k[1]).get("zoom") for k in series if k[0] == "kavu_requests_total"}
        assert labels <= {"plots", "unknown", "none"}
        assert zooms <= {"0-6", "7-10", "11-14", "15-16", "17+", "none"}
        assert sum(v for k, v in series.items() if k[0] == "kavu_requests_total") == 120
    finally:
        server.stop()


PROMETHEUS = shutil.which("prometheus")


def load_dashboard_queries():
    path = os.path.join(os.path.dirname(HOST_DIR), "ops", "grafana-dashboard.json")
    with open(path) as f:
        board = json.load(f)
    return [(p["title"], t["expr"]) for p in board["panels"] for t in p["targets"]]


@pytest.mark.skipif(PROMETHEUS is None, reason="prometheus is not installed (scripts/test.sh installs it)")
async def test_prometheus_answers_every_dashboard_query(pg, redis_server, redis_db, tmp_path):
    """Debian's Prometheus scrapes the host; each panel's PromQL is valid and the hit ratio is there."""
    import httpx

    redis_db.flushdb()
    server = start_metered(tmp_path, "prometheus", True)
    prom_port = services.free_port()
    config = tmp_path / "prometheus.yml"
    config.write_text("global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: kavu\n"
                      "    static_configs:\n      - targets: ['127.0.0.1:%d']\n" % server.metrics_port)
    prom = app_server.ServerProcess(
        "prometheus", [PROMETHEUS, "--config.file=%s" % config, "--storage.tsdb.path=%s" % (tmp_path / "tsdb"),
                       "--web.listen-address=127.0.0.1:{PORT}"], dict(os.environ), str(tmp_path), port=prom_port)
    prom.start()
    try:
        prom.wait_ready(60)
        tiles = sample_data.known_tiles("small")
        async with httpx.AsyncClient(base_url="http://127.0.0.1:%d" % server.port, timeout=30) as c:
            deadline = time.monotonic() + 60
            while True:  # traffic until two scrapes saw it, so that rate() has points
                for layer, (z, x, y) in tiles.items():
                    await c.get("/gis/%s/%d/%d/%d.pbf" % (layer, z, x, y))
                async with httpx.AsyncClient(base_url="http://127.0.0.1:%d" % prom_port) as p:
                    r = await p.get("/api/v1/query", params={"query": "count_over_time(kavu_requests_total[1m])"})
                    points = [float(v["value"][1]) for v in r.json()["data"]["result"]]
                if points and max(points) >= 3:
                    break
                assert time.monotonic() < deadline, r.text
                await asyncio.sleep(0.5)
            async with httpx.AsyncClient(base_url="http://127.0.0.1:%d" % prom_port) as p:
                for title, expr in load_dashboard_queries():
                    r = await p.get("/api/v1/query", params={"query": expr.replace("[5m]", "[1m]")})
                    assert r.status_code == 200 and r.json()["status"] == "success", (title, r.text)
                expr = dict((t, e) for t, e in load_dashboard_queries())["Cache hit ratio by layer"]
                r = await p.get("/api/v1/query", params={"query": expr.replace("[5m]", "[1m]")})
                ratio = {v["metric"]["layer"]: float(v["value"][1]) for v in r.json()["data"]["result"]}
        assert set(ratio) == set(tiles), ratio
        assert all(0 < v <= 1 for v in ratio.values()), ratio
    finally:
        prom.stop()
        server.stop()
