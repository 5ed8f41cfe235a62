"""One Redis round trip per XYZ request, in the route and in the fast lane.

Every case is sent twice from the same Redis state: once through the way
under test (the route's fused count and cache read, or tile_fast_lane in
front of the app) and once through the steps one by one, which run when a
host has replaced the module's safe_cache_get (here by an equivalent
wrapper). The answers (status, headers in order, bytes), the log lines, the
commands Redis received (MONITOR) and the keys it holds afterwards must be
the same (but for a cache entry read beside a count that refuses the
request), and the way under test makes a hit one round trip.
"""
import asyncio
import logging
import threading

import pytest
from fastapi import FastAPI

import sample_data

tile_gate = pytest.importorskip("kavu.tile_gate")

LOGGER = "kavu.tile_gate"
CLIENT = ("127.0.0.1", 5000)
RATE_KEY = "rate_limit:gis:127.0.0.1"
TILE = sample_data.known_tile(16, "plots", "small")
EMPTY = sample_data.empty_tile(16, "small")
SEEDED = b"\x1a\x05seeded"


def cache_key(z, x, y, layer="plots"):
    return "mvt_v8:%s:%d:%d:%d" % (layer, z, x, y)


def seed_hit(r):
    r.set(cache_key(*TILE), SEEDED, ex=3600)


def seed_limit(r):
    r.set(RATE_KEY, 40, ex=30)


BOX = tuple(int(v) for v in sample_data.extent_3857("small"))
FAR_BOX = (BOX[0] + 5000000, BOX[1], BOX[2] + 5000000, BOX[3])


def bbox_path(box, srid=3857, layer="plots"):
    return "/gis/%s/bbox/?minx=%d&miny=%d&maxx=%d&maxy=%d&srid=%d" % ((layer,) + tuple(box) + (srid,))


def seed_bbox_hit(r):
    r.set("mvt_v8:bbox:plots:%d:%d:%d:%d:5000:True" % BOX, SEEDED, ex=300)


def seed_bbox_limit(r):
    r.set("rate_limit:gis:bbox:127.0.0.1", 20, ex=30)


def fill(redis_server):
    """Writes (the count) refused, reads (the cache) still served."""
    redis_server.command("CONFIG", "SET", "maxmemory-policy", "noeviction")
    redis_server.command("CONFIG", "SET", "maxmemory", "1")


def unfill(redis_server):
    redis_server.command("CONFIG", "SET", "maxmemory", "0")


def tile_path(layer, z, x, y):
    return "/gis/%s/%d/%d/%d.pbf" % (layer, z, x, y)


# name: (seed, path, expected status, fault (begin, end) or None)
CASES = {
    "hit": ([seed_hit], tile_path("plots", *TILE), 200, None),
    "miss": ([], tile_path("plots", *TILE), 200, None),
    "empty tile": ([], tile_path("plots", *EMPTY), 204, None),
    "below min zoom": ([seed_hit], tile_path("plots", 7, 0, 0), 204, None),
    "bad coordinates": ([], "/gis/plots/1/5/0.pbf", 400, None),
    "unknown layer": ([], "/gis/nosuch/16/0/0.pbf", 404, None),
    "layer list": ([seed_hit], "/gis/plots,beacons/16/%d/%d.pbf" % TILE[1:], 200, None),
    "not a number": ([], "/gis/plots/016/%d/%d.pbf" % TILE[1:], 200, None),
    "over the limit, cached": ([seed_hit, seed_limit], tile_path("plots", *TILE), 429, None),
    "over the limit, refused": ([seed_limit], "/gis/nosuch/16/0/0.pbf", 429, None),
    "redis full, cached": ([seed_hit], tile_path("plots", *TILE), 200, (fill, unfill)),
    "redis full, miss": ([], tile_path("plots", *TILE), 200, (fill, unfill)),
    "redis stopped": ([seed_hit], tile_path("plots", *TILE), 200, (lambda r: r.stop(), lambda r: r.start())),
    # the bounding-box route: a 3857 box needs no database before its cache read
    "bbox hit": ([seed_bbox_hit], bbox_path(BOX), 200, None),
    "bbox miss": ([], bbox_path(BOX), 200, None),
    "bbox empty": ([], bbox_path(FAR_BOX), 204, None),
    "bbox in 4326": ([], "/gis/plots/bbox/?minx=%f&miny=%f&maxx=%f&maxy=%f" % sample_data.extent_lonlat("small"),
                     200, None),
    "bbox unknown layer": ([seed_bbox_limit], bbox_path(BOX, layer="nosuch"), 429, None),
    "bbox over the limit, cached": ([seed_bbox_hit, seed_bbox_limit], bbox_path(BOX), 429, None),
    "bbox redis full, cached": ([seed_bbox_hit], bbox_path(BOX), 200, (fill, unfill)),
    "bbox redis stopped": ([seed_bbox_hit], bbox_path(BOX), 200, (lambda r: r.stop(), lambda r: r.start())),
}


class Monitor(object):
    """The commands Redis receives while the block runs (MONITOR, in a thread)."""

    END = "fast-lane-monitor-end"

    def __init__(self, redis_db, enabled):
        self.redis_db = redis_db
        self.enabled = enabled
        self.commands = []

    def __enter__(self):
        if self.enabled:
            self.watch = self.redis_db.monitor()
            self.watch.__enter__()
            self.thread = threading.Thread(target=self._read, daemon=True)
            self.thread.start()
        return self

    def _read(self):
        for entry in self.watch.listen():
            command = entry["command"]
            if self.END in command:
                return
            if not command.startswith(("CLIENT ", "HELLO")):  # a new connection's greeting
                self.commands.append(command)

    def __exit__(self, *exc):
        if self.enabled:
            self.redis_db.echo(self.END)
            self.thread.join(10)
            self.watch.__exit__(*exc)


def key_dump(redis_db):
    """Every key with its value and whether it expires, but for the counters
    this exchange started: their 1 s window may have run out before the dump
    on a loaded machine, and the commands seen already show each count."""
    dump = {}
    for k in sorted(redis_db.keys("*")):
        left_ms = redis_db.pttl(k)
        if left_ms == -2 or 0 <= left_ms <= 1000:
            continue
        dump[k] = (redis_db.get(k), left_ms > 0)
    return dump


@pytest.fixture
def exchange(client_for, redis_db, redis_server, caplog, monkeypatch):
    """exchange(app, case, steps) -> everything observable of one request."""
    original = tile_gate.safe_cache_get

    async def step_by_step_read(key, timeout=1.0):
        return await original(key, timeout)

    warmed = []

    async def run(app, case, steps, path_prefix="", headers=None):
        if not warmed:  # the counting script known to the server, for every run alike
            await client_for(CLIENT, app=app).get(path_prefix + "/gis/nosuch/16/0/0.pbf")
            warmed.append(True)
        seeds, path, _, fault = CASES[case]
        redis_server.command("FLUSHALL")
        for seed in seeds:
            seed(redis_db)
        monkeypatch.setattr(tile_gate, "safe_cache_get", step_by_step_read if steps else original)
        await tile_gate.redis_client.connection_pool.disconnect()
        tile_gate.reset_redis_breaker()  # the way before may have found Redis stopped
        caplog.clear()
        if fault:
            fault[0](redis_server)
        try:
            with caplog.at_level(logging.INFO, logger=LOGGER):
                with Monitor(redis_db, enabled=fault is None or fault[0] is fill) as seen:
                    r = await client_for(CLIENT, app=app).get(path_prefix + path, headers=headers)
        finally:
            if fault:
                fault[1](redis_server)
        return {
            "status": r.status_code,
            "headers": list(r.headers.raw),
            "body": r.content,
            "logs": [(rec.levelname, rec.getMessage()) for rec in caplog.records if rec.name == LOGGER],
            "commands": seen.commands,
            "keys": key_dump(redis_db),
        }

    return run


def count_own_connection_writes(monkeypatch, writes):
    """Appends each write of the module's own Redis connections that this
    loop opens from now on to `writes`."""
    loop = asyncio.get_running_loop()
    opened = loop.create_connection

    async def create_connection(factory, *args, **kwargs):
        transport, protocol = await opened(factory, *args, **kwargs)
        if isinstance(protocol, asyncio.StreamReaderProtocol):  # redis-py's, counted by the caller
            return transport, protocol
        write = transport.write

        def counted_write(data):
            writes.append(data)
            write(data)

        transport.write = counted_write
        return transport, protocol

    monkeypatch.setattr(loop, "create_connection", create_connection)


def without_lane(host_app):
    app = FastAPI()
    app.include_router(tile_gate.tileGate)
    return app


def lane_around(host_app):
    return tile_gate.tile_fast_lane(without_lane(host_app))


def lane_as_middleware(host_app):
    app = without_lane(host_app)
    app.add_middleware(tile_gate.tile_fast_lane)
    return app


def lane_around_the_main_app(host_app):
    """Two lanes: the main app has its own inside; the outer one counts."""
    return tile_gate.tile_fast_lane(host_app)


WAYS = {"route": without_lane, "lane around the app": lane_around, "lane as middleware": lane_as_middleware,
        "lane around the main app's lane": lane_around_the_main_app}


@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("way", list(WAYS))
async def test_same_answers_logs_and_redis_state_as_the_steps_one_by_one(host_app, exchange, way, case):
    app = WAYS[way](host_app)
    fused = await exchange(app, case, steps=False)
    steps = await exchange(app, case, steps=True)
    assert fused["status"] == CASES[case][2]
    assert_same(fused, steps)


def unfenced(commands):
    """The commands but for the generation fence of the module's own path
    (the read of the layer's generation beside the cache read, and the
    write's script around its SET), which a host's own safe_cache_get and
    safe_cache_set cannot take part in."""
    def fence(command):
        return (command.startswith("GET generation:") or command == "TIME"
                or (command.startswith(("EVALSHA ", "EVAL ")) and " generation:" in command))
    return [c for c in commands if not fence(c)]


def assert_same(fused, steps):
    """Identical, but for the one thing a single round trip cannot know in
    advance: a request refused by its count had its cache entry read too
    (the reply is dropped); and but for the generation fence."""
    fused = dict(fused, commands=unfenced(fused["commands"]))
    steps = dict(steps, commands=unfenced(steps["commands"]))
    if fused["status"] == 429 and fused["commands"][-1:] and fused["commands"][-1].startswith("GET mvt_v8:"):
        fused = dict(fused, commands=fused["commands"][:-1])
    assert fused == steps


@pytest.mark.parametrize("way, case", [(way, "hit") for way in WAYS] + [("route", "bbox hit")])
async def test_a_hit_is_one_round_trip(host_app, exchange, client_for, redis_server, monkeypatch, way, case):
    # Each round trip is one write of the client's connection (a pipeline
    # writes all its commands at once): count those writes, of redis-py's
    # connections and of the module's own.
    from redis.asyncio.connection import AbstractConnection

    writes = []
    send = AbstractConnection.send_packed_command

    async def counted_send(self, command, check_health=True):
        writes.append(command)
        return await send(self, command, check_health)

    count_own_connection_writes(monkeypatch, writes)
    app = WAYS[way](host_app)
    trips = {}
    for steps in (False, True):
        redis_server.command("CLIENT", "KILL", "TYPE", "normal")  # the own connection made anew, counted
        await exchange(app, case, steps=steps)  # leaves the entry and greeted connections
        monkeypatch.setattr(AbstractConnection, "send_packed_command", counted_send)
        del writes[:]
        r = await client_for(CLIENT, app=app).get(CASES[case][1])
        monkeypatch.setattr(AbstractConnection, "send_packed_command", send)
        assert r.status_code == 200 and r.content == SEEDED
        trips[steps] = len(writes)
    assert trips == {False: 1, True: 2}


# case: tile statements the request builds. A hit has everything it needs
# from its plan; a composite tile builds only its layers that miss.
STATEMENTS_BUILT = {"hit": 0, "over the limit, cached": 0, "below min zoom": 0, "miss": 1, "layer list": 1}


@pytest.mark.parametrize("case", list(STATEMENTS_BUILT))
@pytest.mark.parametrize("way", list(WAYS))
async def test_a_hit_builds_no_tile_statement(host_app, exchange, way, case):
    app = WAYS[way](host_app)
    for steps in (False, True):
        built = tile_gate._mvt_sql_builds()
        seen = await exchange(app, case, steps=steps)
        assert seen["status"] == CASES[case][2]
        assert (steps, tile_gate._mvt_sql_builds() - built) == (steps, STATEMENTS_BUILT[case])


async def test_the_route_carries_out_the_plan_the_lane_hands_on(host_app, exchange, monkeypatch):
    # Between the lane's miss and the route, the layer's record stops serving
    # the tile's zoom: a route that planned again would answer 204. It
    # carries out the lane's plan instead, building its statement once.
    class RecordsChange(object):
        def __init__(self, app):
            self.app = app  # the lane finds the routes through it

        async def __call__(self, scope, receive, send):
            if "kavu.tile_gate.counted" in scope:  # handed on by the lane
                monkeypatch.setitem(tile_gate.LAYER_CONFIG["plots"], "min_zoom", TILE[0] + 1)
            await self.app(scope, receive, send)

    built = tile_gate._mvt_sql_builds()
    seen = await exchange(tile_gate.tile_fast_lane(RecordsChange(without_lane(host_app))), "miss", steps=False)
    assert (seen["status"], tile_gate._mvt_sql_builds() - built) == (200, 1)
    assert tile_gate.LAYER_CONFIG["plots"]["min_zoom"] == TILE[0] + 1  # the record did change


@pytest.mark.parametrize("prefix, root_path", [("/v1", ""), ("", "/api"), ("/v1", "/api")])
async def test_the_lane_honours_the_mount_prefix_and_root_path(host_app, exchange, prefix, root_path):
    inner = FastAPI()
    inner.include_router(tile_gate.tileGate)
    outer = FastAPI(root_path=root_path) if root_path else FastAPI()
    if prefix:
        outer.mount(prefix, inner)
    else:
        outer.include_router(tile_gate.tileGate)
    lane = tile_gate.tile_fast_lane(outer)
    at = root_path + prefix
    for case in ("hit", "miss", "over the limit, cached"):
        fused = await exchange(lane, case, steps=False, path_prefix=at)
        steps = await exchange(outer, case, steps=True, path_prefix=at)
        assert fused["status"] == CASES[case][2], case
        assert_same(fused, steps)


@pytest.mark.parametrize("case, lane_answers", [("hit", True), ("miss", False), ("over the limit, cached", False),
                                                ("unknown layer", False)])
async def test_the_lane_answers_hits_before_dependency_solving(exchange, case, lane_answers):
    opened = []

    async def recorded_db():
        import database
        opened.append(True)
        async with database.SessionLocal() as session:
            yield session

    app = FastAPI()
    app.include_router(tile_gate.tileGate)
    app.dependency_overrides[tile_gate.get_db] = recorded_db
    lane = tile_gate.tile_fast_lane(app)
    await exchange(lane, "unknown layer", steps=False)  # the fixture's warm-up request
    del opened[:]
    seen = await exchange(lane, case, steps=False)
    assert seen["status"] == CASES[case][2]
    assert opened == ([] if lane_answers else [True])


@pytest.mark.parametrize("case", ["hit", "miss", "over the limit, cached"])
async def test_the_main_app_with_its_lane_answers_as_without_it(exchange, case):
    """CORS and compression still shape what the lane answers."""
    import app as host
    from http_settings import HttpSettings

    http = HttpSettings.from_env({"CORS_ORIGINS": "http://map.example", "GZIP_LEVEL": "6", "GZIP_MIN_SIZE": "1"})
    with_lane = host.create_app(with_plans=False, http=http, fast_lane=True)
    without = host.create_app(with_plans=False, http=http, fast_lane=False)
    headers = {"Origin": "http://map.example", "Accept-Encoding": "gzip"}
    lane_seen = await exchange(with_lane, case, steps=False, headers=headers)
    router_seen = await exchange(without, case, steps=False, headers=headers)
    assert lane_seen["status"] == CASES[case][2]
    assert ("access-control-allow-origin", "http://map.example") in [
        (k.decode().lower(), v.decode()) for k, v in lane_seen["headers"]]
    # The fenced write carries its own deadline: the SET inside it is compared.
    assert dict(lane_seen, commands=unfenced(lane_seen["commands"])) == dict(
        router_seen, commands=unfenced(router_seen["commands"]))


@pytest.mark.parametrize("value, enabled", [(None, True), ("1", True), ("0", False), ("off", False), ("false", False)])
def test_the_fast_lane_setting(value, enabled):
    import app as host
    assert host.fast_lane_enabled({} if value is None else {"TILE_FAST_LANE": value}) is enabled
