"""Redis faults on every route, with the real Redis stopped, frozen or full.

One table of faults and one of routes drive the matrix. For each pair, with
Redis healthy first (the first answers are the fresh renders, and they are
cached), then during the fault, then after it has ended (without restarting
anything of the service):

- during the fault the answer comes within the route's bound (one Redis
  round-trip bound: after the first step that gets no answer, the request
  skips Redis; plus some slack for the database), and it is the fresh
  render or the specified degraded answer;
- afterwards, once the worker's cool-down has passed, the route answers
  normally again;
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
COOLDOWN = 0.3  # TILE_REDIS_COOLDOWN in these tests (1 s by default)
UNUSABLE = "Redis does not answer: "
USABLE_AGAIN = "Redis answers again: tile cache and rate limits are back in use"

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
    # one of rate limit, read, write: 1 s
    Route("xyz", lambda c: c.get(XYZ_URL), 1.0, True),
    # one of rate limit, read, write: 2 s
    Route("bbox", lambda c: c.get("/gis/plots/bbox/", params=AROUND), 2.0, True),
    # one of read, write: 2 s
    Route("centroid", lambda c: c.get("/gis/plots/"), 2.0, True),
    # one of read, write: 2 s
    Route("tilejson", lambda c: c.get("/gis/plots/tilejson.json"), 2.0, True),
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
    assert len(entries) == 4, entries
    return fresh, entries


@pytest.fixture
def short_cooldown(monkeypatch):
    monkeypatch.setenv("TILE_REDIS_COOLDOWN", str(COOLDOWN))


@pytest.mark.parametrize("fault", list(FAULTS))
@pytest.mark.parametrize("route", ROUTES, ids=repr)
async def test_route_under_redis_fault(client, redis_db, redis_fault, short_cooldown, route, fault):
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
    await asyncio.sleep(COOLDOWN)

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
    "path, pause_ms, cut_off",
    [
        # the rate-limit count waits for the paused writes past its 1 s; the
        # read sent beside it is lost with it
        (XYZ_URL, 1300, "Rate limit check failed: "),
        # no count: the read passes, the cache write is cut off after 2 s
        ("/gis/plots/", 2600, "Cache set failed for centroid:plots: "),
    ],
)
async def test_a_command_cut_off_leaves_no_reply_for_the_next_command(
        client, redis_server, redis_db, caplog, short_cooldown, path, pause_ms, cut_off):
    """CLIENT PAUSE WRITE holds writes (the count, SET) but lets reads through.

    A cut-off command whose connection went back to the pool would hand its
    late reply to the next command on that connection: a tile read would get
    the count or "OK" instead of the tile.
    """
    caplog.set_level(logging.WARNING, logger=LOGGER)
    fresh = await client.get(path)
    assert fresh.status_code == 200 and fresh.content
    redis_db.flushall()

    redis_server.command("CLIENT", "PAUSE", pause_ms, "WRITE")
    started = time.monotonic()
    during = await client.get(path)
    elapsed = time.monotonic() - started
    assert during.status_code == 200
    assert during.content == fresh.content
    assert during.headers.get("x-cache") is None
    assert elapsed < 2.0 + SLACK
    warned = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert warned[0] == cut_off and [w for w in warned[1:] if not w.startswith(UNUSABLE)] == []

    remaining = pause_ms / 1000.0 + 0.3 - elapsed  # until the late replies have come
    await asyncio.sleep(max(remaining, COOLDOWN))
    caplog.clear()
    for _ in range(3):
        r = await client.get(path)
        assert r.status_code == 200
        assert r.content == fresh.content
    if path == XYZ_URL:
        assert r.headers["x-cache"] == "HIT"
        assert redis_db.get("mvt_v8:" + XYZ_URL[len("/gis/"):-len(".pbf")].replace("/", ":")) == fresh.content
    else:
        assert json.loads(redis_db.get("mvt_v8:centroid:plots")) == fresh.json()["data"]
    assert [rec.getMessage() for rec in caplog.records if rec.name == LOGGER] == []


# ---- one bound per request, one log line per change -----------------------------------


async def test_a_paused_redis_costs_a_tile_miss_one_bound_and_the_next_request_none(
        client, redis_server, redis_db, caplog, short_cooldown):
    caplog.set_level(logging.INFO, logger=LOGGER)
    fresh = await client.get(XYZ_URL)
    key = XYZ_URL[len("/gis/"):-len(".pbf")].replace("/", ":")
    redis_server.command("FLUSHALL")
    caplog.clear()
    redis_server.pause()
    try:
        timed = []
        for _ in range(2):
            started = time.monotonic()
            r = await client.get(XYZ_URL)
            timed.append(time.monotonic() - started)
            assert r.status_code == 200 and r.content == fresh.content
    finally:
        redis_server.resume()
    # The first request tried the count (its read went in the same round
    # trip) and skipped the write; the second, within the cool-down, tried
    # nothing. Only the step tried and the change are logged.
    logged = [rec.getMessage() for rec in caplog.records if rec.name == LOGGER]
    assert logged[0] == "Rate limit check failed: "
    assert logged[1].startswith(UNUSABLE)
    assert len(logged) == 2, logged
    assert 0.9 < timed[0] < 1.0 + SLACK
    assert timed[1] < 0.5  # no bound waited out

    await asyncio.sleep(COOLDOWN)
    caplog.clear()
    probe = await client.get(XYZ_URL)  # tries Redis again: the cache is back
    again = await client.get(XYZ_URL)
    assert probe.headers.get("x-cache") is None and again.headers["x-cache"] == "HIT"
    assert [rec.getMessage() for rec in caplog.records if rec.name == LOGGER] == [USABLE_AGAIN]
    assert redis_db.get("mvt_v8:" + key) == fresh.content


# ---- concurrent requests over a pause -------------------------------------------------

PAUSE = 4.0    # seconds of SIGSTOP: several cool-downs and probes long
ONE_BOUND_SLACK = 0.2
COMPOSITE_URL = "/gis/plots,beacons/%d/%d/%d.pbf" % sample_data.known_tile(16, "plots", "small")
BOX_3857 = dict(zip(("minx", "miny", "maxx", "maxy"), sample_data.extent_3857("small")), srid=3857)

# name: (path, query, the route's one Redis bound)
LOADED = {
    "xyz": (XYZ_URL, None, 1.0),
    "composite": (COMPOSITE_URL, None, 1.0),
    "bbox 4326": ("/gis/plots/bbox/", AROUND, 2.0),
    "bbox 3857": ("/gis/plots/bbox/", BOX_3857, 2.0),
}


@pytest.mark.parametrize("lane", [True, False], ids=["lane", "router"])
async def test_a_paused_redis_costs_every_request_at_most_one_bound(
        client_for, redis_server, caplog, short_cooldown, lane):
    """Clients keep asking before, during and after a pause of Redis: no answer
    waits longer than its route's one bound (plus 0.2 s) from the pause or from
    its start, whichever is later, every answer is the fresh one, and the cache
    serves hits again a cool-down after the pause."""
    import app as host
    from http_settings import HttpSettings

    caplog.set_level(logging.INFO, logger=LOGGER)
    app = host.create_app(with_plans=False, http=HttpSettings(), fast_lane=lane)
    warm = client_for(("127.0.0.200", 5000), app=app)
    fresh = {}
    for name, (path, query, _) in LOADED.items():
        r = await warm.get(path, params=query)
        assert r.status_code == 200, (name, r.text)
        fresh[name] = r.content
    seen = []  # (name, started, seconds, status, x-cache, same bytes)
    stop = []

    async def keep_asking(i):
        # One address each, a request every 50 ms: no rate limit is reached.
        c = client_for(("127.0.0.%d" % (10 + i), 5000), app=app)
        names = list(LOADED)
        n = i
        while not stop:
            name = names[n % len(names)]
            n += 1
            path, query, _ = LOADED[name]
            started = time.monotonic()
            r = await c.get(path, params=query)
            seen.append((name, started, time.monotonic() - started, r.status_code, r.headers.get("x-cache"),
                         r.content == fresh[name]))
            await asyncio.sleep(0.05)

    clients = [asyncio.ensure_future(keep_asking(i)) for i in range(8)]
    try:
        await asyncio.sleep(0.5)
        paused = time.monotonic()
        redis_server.pause()
        try:
            await asyncio.sleep(PAUSE)
        finally:
            redis_server.resume()
        resumed = time.monotonic()
        await asyncio.sleep(COOLDOWN + 1.5)
    finally:
        stop.append(True)
        await asyncio.wait_for(asyncio.gather(*clients), timeout=30)

    # A request begun before the pause spent the time until then on steps
    # Redis answered (a round trip on a loaded loop can take a few tenths):
    # only from the pause on may it wait, and then at most one bound.
    slow = [(name, round(t - paused, 2), round(s, 2)) for name, t, s, _, _, _ in seen
            if s > max(paused - t, 0.0) + LOADED[name][2] + ONE_BOUND_SLACK]
    assert slow == []
    assert [e for e in seen if e[3] != 200 or not e[5]] == []
    over_the_pause = [e for e in seen if paused - 0.1 < e[1] < resumed]
    assert len(over_the_pause) > 8 * 4  # requests kept coming, and were answered, throughout
    # Stalled requests were in flight when Redis stopped: they waited out one bound.
    assert max(s for _, t, s, _, _, _ in seen if paused - 0.1 < t < paused + 0.5) > 0.9
    later = [e for e in seen if e[0] in ("xyz", "composite") and e[1] > resumed + COOLDOWN + 0.3]
    assert later and all(e[4] == "HIT" for e in later)
    logged = [rec.getMessage() for rec in caplog.records if rec.name == LOGGER]
    assert len([m for m in logged if m.startswith(UNUSABLE)]) == 1
    assert logged.count(USABLE_AGAIN) == 1


async def test_a_full_redis_answers_so_its_worker_keeps_using_it(client, redis_server, caplog):
    """Refused writes are error replies, not silence: the counts fail with their
    warning, the cache still serves hits, and Redis is never given up on."""
    caplog.set_level(logging.INFO, logger=LOGGER)
    fresh = await client.get(XYZ_URL)
    assert (await client.get(XYZ_URL)).headers["x-cache"] == "HIT"
    fill(redis_server)
    try:
        caplog.clear()
        for _ in range(3):
            r = await client.get(XYZ_URL)
            assert (r.status_code, r.headers.get("x-cache"), r.content) == (200, "HIT", fresh.content)
    finally:
        unfill(redis_server)
    logged = [rec.getMessage() for rec in caplog.records if rec.name == LOGGER]
    refused = "Rate limit check failed: command not allowed when used memory"
    assert len(logged) == 3 and all(m.startswith(refused) for m in logged), logged
