"""Redis faults on every route, with the real Redis stopped, frozen or full.

One table of faults and one of routes drive the matrix. For each pair, with
Redis healthy first (the first answers are the fresh renders, and they are
cached), then during the fault, then after it has ended (without restarting
anything of the service):

- during the fault the answer comes within the route's bound (the sum of its
  Redis round-trip bounds plus some slack for the database), and it is the
  fresh render or the specified degraded answer;
- afterwards the route answers normally again;
- the cache never holds or serves other bytes than the fresh renders.

The faults end in the fixture's teardown, also when a test fails.
"""
import asyncio
import json
import logging
import time

import pytest

import sample_data

tile_gate = pytest.importorskip("kavu.tile_gate")

LOGGER = "kavu.tile_gate"
SLACK = 3.0  # seconds for the database and a loaded machine, beyond the Redis bounds

XYZ_URL = "/gis/plots/%d/%d/%d.pbf" % sample_data.known_tile(16, "plots", "small")
EXT = sample_data.extent_lonlat("small")
AROUND = {"minx": EXT[0] - 0.001, "miny": EXT[1] - 0.001, "maxx": EXT[2] + 0.001, "maxy": EXT[3] + 0.001}
UNAVAILABLE = {"detail": "Cache invalidation failed: the cache server is unavailable"}


# ---- faults ---------------------------------------------------------------------------


def fill(redis_server):
    """Writes refused: used memory above maxmemory, nothing may be evicted."""
    redis_server.command("CONFIG", "SET", "maxmemory-policy", "noeviction")
    redis_server.command("CONFIG", "SET", "maxmemory", "1")
    with pytest.raises(Exception, match="OOM"):
        redis_server.command("SET", "probe", "x")


def unfill(redis_server):
    redis_server.command("CONFIG", "SET", "maxmemory", "0")


FAULTS = {
    # name: (begin, end, what Redis still does: reads)
    "stopped": (lambda r: r.stop(), lambda r: r.start(), False),
    "paused": (lambda r: r.pause(), lambda r: r.resume(), False),
    "full": (fill, unfill, True),
}


@pytest.fixture
def redis_fault(redis_server):
    """fault(name) begins a fault; it ends at end() or, at the latest, in teardown."""
    active = []

    class Control(object):
        def begin(self, name):
            FAULTS[name][0](redis_server)
            active.append(name)

        def end(self):
            while active:
                FAULTS[active.pop()][1](redis_server)

    control = Control()
    try:
        yield control
    finally:
        control.end()


# ---- routes ---------------------------------------------------------------------------


class Route(object):
    """One route: how to call it, its Redis bound, what a degraded answer is."""

    def __init__(self, name, call, redis_bound, cached):
        self.name = name
        self.call = call
        self.redis_bound = redis_bound  # the sum of its Redis round-trip bounds, seconds
        self.cached = cached            # its answers are cache entries

    def __repr__(self):
        return self.name


def content_of(response):
    """What is compared with the fresh render: tile bytes, or the JSON value."""
    if response.headers.get("content-type") == "application/json":
        return response.json()
    return response.content


ROUTES = [
    # rate limit, read, write: 1 s each
    Route("xyz", lambda c: c.get(XYZ_URL), 3.0, True),
    # rate limit, read, write: 2 s each
    Route("bbox", lambda c: c.get("/gis/plots/bbox/", params=AROUND), 6.0, True),
    # read, write: 2 s each
    Route("centroid", lambda c: c.get("/gis/plots/"), 4.0, True),
    # the probe: 2 s
    Route("health", lambda c: c.get("/gis/health/"), 2.0, False),
    # one SCAN round trip before it gives up: 2 s
    Route("invalidation", lambda c: c.post("/gis/cache/invalidate/plots"), 2.0, False),
]


def expected_during(route, fault, fresh):
    """(status, content) a route answers during a fault."""
    reads_work = FAULTS[fault][2]
    if route.name == "health":
        body = dict(fresh)
        body["cache_status"] = "healthy" if reads_work else "unhealthy"
        return 200, body
    if route.name == "invalidation":
        # Removing keys needs no memory: a full Redis still invalidates.
        return (200, None) if reads_work else (503, UNAVAILABLE)
    return 200, fresh


async def cached_entries(redis_db):
    return {k.decode(): redis_db.get(k) for k in redis_db.keys("mvt_v8:*")}


async def warm_up(client, redis_db):
    """Fresh renders of the cached routes (Redis empty), now cached; key -> value."""
    fresh = {}
    for route in ROUTES:
        if route.cached:
            r = await route.call(client)
            assert r.status_code == 200, (route, r.text)
            fresh[route.name] = content_of(r)
    entries = await cached_entries(redis_db)
    assert len(entries) == 3, entries
    return fresh, entries


@pytest.mark.parametrize("fault", list(FAULTS))
@pytest.mark.parametrize("route", ROUTES, ids=repr)
async def test_route_under_redis_fault(client, redis_db, redis_fault, route, fault):
    fresh, entries = await warm_up(client, redis_db)
    if not route.cached:
        fresh[route.name] = content_of(await route.call(client))

    redis_fault.begin(fault)
    started = time.monotonic()
    during = await asyncio.wait_for(route.call(client), timeout=60)
    elapsed = time.monotonic() - started
    status, content = expected_during(route, fault, fresh[route.name])
    assert elapsed < route.redis_bound + SLACK, "%s took %.1f s under a %s Redis" % (route, elapsed, fault)
    assert during.status_code == status, during.text
    if content is not None:
        assert content_of(during) == content
    redis_fault.end()

    # Back to normal without a restart: the fresh answer, then (for cached
    # routes) the same bytes from the cache.
    after = await route.call(client)
    assert after.status_code == 200, after.text
    if route.cached:
        assert content_of(after) == fresh[route.name]
        again = await route.call(client)
        assert content_of(again) == fresh[route.name]
    elif route.name == "health":
        assert after.json()["cache_status"] == "healthy"

    # Whatever the cache holds now is a fresh render of its route.
    for key, value in (await cached_entries(redis_db)).items():
        if key.startswith("mvt_v8:centroid:"):
            assert json.loads(value) == fresh["centroid"]["data"], key
        else:
            assert key in entries and value == entries[key], key


# ---- a command cut off by its bound ---------------------------------------------------


@pytest.mark.parametrize(
    "pause_ms, cached, cut_off",
    [
        # the rate-limit count waits for the paused writes past its 1 s
        (1300, True, ["Rate limit check failed: "]),
        # the count and, after the miss, the cache write
        (2600, False, ["Rate limit check failed: ", "Cache set failed for "]),
    ],
)
async def test_a_command_cut_off_leaves_no_reply_for_the_next_command(
        client, redis_server, redis_db, caplog, pause_ms, cached, cut_off):
    """CLIENT PAUSE WRITE holds writes (the count, SET) but lets reads through.

    A cut-off command whose connection went back to the pool would hand its
    late reply to the next command on that connection: a tile read would get
    the count or "OK" instead of the tile.
    """
    caplog.set_level(logging.WARNING, logger=LOGGER)
    fresh = await client.get(XYZ_URL)
    assert fresh.status_code == 200 and fresh.content
    if not cached:
        redis_db.flushall()

    redis_server.command("CLIENT", "PAUSE", pause_ms, "WRITE")
    started = time.monotonic()
    during = await client.get(XYZ_URL)
    elapsed = time.monotonic() - started
    assert during.status_code == 200
    assert during.content == fresh.content
    assert during.headers.get("x-cache") == ("HIT" if cached else None)
    assert elapsed < 3.0 + SLACK
    warned = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert [w for w in warned if w.startswith(tuple(cut_off))] and all(w.startswith(tuple(cut_off)) for w in warned)

    remaining = pause_ms / 1000.0 + 0.3 - elapsed  # until the late replies have come
    if remaining > 0:
        await asyncio.sleep(remaining)
    caplog.clear()
    for _ in range(3):
        r = await client.get(XYZ_URL)
        assert r.status_code == 200
        assert r.content == fresh.content
    assert r.headers["x-cache"] == "HIT"
    assert redis_db.get("mvt_v8:" + XYZ_URL[len("/gis/"):-len(".pbf")].replace("/", ":")) == fresh.content
    assert [rec.getMessage() for rec in caplog.records if rec.name == LOGGER] == []


async def test_a_paused_redis_costs_a_tile_miss_three_bounded_waits_with_their_warnings(
        client, redis_server, caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    fresh = await client.get(XYZ_URL)
    key = XYZ_URL[len("/gis/"):-len(".pbf")].replace("/", ":")
    redis_server.command("FLUSHALL")
    redis_server.pause()
    try:
        started = time.monotonic()
        r = await client.get(XYZ_URL)
        elapsed = time.monotonic() - started
    finally:
        redis_server.resume()
    assert r.status_code == 200 and r.content == fresh.content
    assert [rec.getMessage() for rec in caplog.records if rec.name == LOGGER] == [
        "Rate limit check failed: ", "Cache get failed for %s: " % key, "Cache set failed for %s: " % key]
    assert elapsed < 3.0 + SLACK
