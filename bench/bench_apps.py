"""The ASGI apps that bench/bench_peers.py serves with uvicorn beside the peers.

    uvicorn bench_apps:floor --app-dir bench     # the floor of this stack
    uvicorn bench_apps:kavu --app-dir bench      # the host app, see KAVU_BENCH_WITHOUT

floor: FastAPI with one route of the tile path. A hit is one Redis GET of the
tile's cache key and the bytes with the hit headers; a miss runs kavu's tile
SQL for the zoom on a raw asyncpg pool (asyncpg prepares each statement once
per connection and reuses it) and stores the tile with one SET EX. The SQL
texts and their times to live come from the JSON file named by
KAVU_BENCH_SQL ({"16": {"sql": "... $1 .. $4 ...", "ttl": 1800}, ...}), so
the floor runs the same statement as kavu without importing it.

kavu: the host application of host/app.py, with the parts named in
KAVU_BENCH_WITHOUT (comma-separated) taken out, to measure what each costs
on a cache hit:

- session: the per-request database session (get_db answers None; a hit
  never uses it);
- ratelimit: the rate-limit round trip (the count answers 2 without asking
  Redis);
- waitfor: the time-out around the cache read (safe_cache_get awaits the
  cache's GET directly);
- hiredis: redis-py's C reply parser (the pure-Python one is used).

With KAVU_BENCH_LANE=1 the app has kavu.tile_gate.tile_fast_lane where
create_app() puts it (the lane rows of the benchmark); otherwise it is the
plain router whatever TILE_FAST_LANE says, so that the router rows never
measure the lane.

The access log is uvicorn's own switch. Redis and PostgreSQL come from the
environment, as for the host app (REDIS_HOST, REDIS_PORT, DATABASE_URL).
"""

import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
HOST_DIR = os.path.join(os.path.dirname(HERE), "host")
if HOST_DIR not in sys.path:
    # After PYTHONPATH: a baseline build's own host app (bench_peers --baseline-host) comes first.
    sys.path.append(HOST_DIR)

WITHOUT = frozenset(p.strip() for p in os.environ.get("KAVU_BENCH_WITHOUT", "").split(",") if p.strip())
PARTS = frozenset(["session", "ratelimit", "waitfor", "hiredis"])
if WITHOUT - PARTS:
    raise SystemExit("KAVU_BENCH_WITHOUT: unknown parts %s (known: %s)"
                     % (sorted(WITHOUT - PARTS), sorted(PARTS)))
if "hiredis" in WITHOUT:
    sys.modules["hiredis"] = None  # redis-py then falls back to its Python parser

MEDIA_TYPE = "application/vnd.mapbox-vector-tile"
LAYER = "plots"
NAMESPACE = "mvt_v8"


def _floor_app():
    import asyncpg
    import redis.asyncio as aioredis
    from contextlib import asynccontextmanager
    from fastapi import FastAPI, Response
    from helpers.utils import xyz_to_bbox_web_mercator

    with open(os.environ["KAVU_BENCH_SQL"]) as f:
        statements = {int(z): (v["sql"], int(v["ttl"])) for z, v in json.load(f).items()}
    state = {}

    @asynccontextmanager
    async def lifespan(app):
        # Made inside the serving loop: both clients bind to the loop that uses them.
        state["redis"] = aioredis.Redis(host=os.environ.get("REDIS_HOST", "localhost"),
                                        port=int(os.environ.get("REDIS_PORT", "6379")),
                                        db=int(os.environ.get("REDIS_DB", "0")))
        dsn = os.environ["DATABASE_URL"].replace("postgresql+asyncpg://", "postgresql://", 1)
        state["pg"] = await asyncpg.create_pool(
            dsn, min_size=1, max_size=int(os.environ.get("DB_POOL_SIZE", "10")),
            server_settings={"application_name": "kavu-bench-floor",
                             "plan_cache_mode": "force_custom_plan"})
        yield
        await state["pg"].close()
        await state["redis"].aclose() if hasattr(state["redis"], "aclose") else state["redis"].close()

    app = FastAPI(lifespan=lifespan)

    @app.get("/gis/" + LAYER + "/{z}/{x}/{y}.pbf")
    async def tile(z: int, x: int, y: int):
        key = "%s:%s:%d:%d:%d" % (NAMESPACE, LAYER, z, x, y)
        sql, ttl = statements[z]
        cached = await state["redis"].get(key)
        if cached:
            return Response(content=cached, media_type=MEDIA_TYPE,
                            headers={"Cache-Control": "public, max-age=%d" % ttl, "X-Cache": "HIT"})
        b = xyz_to_bbox_web_mercator(z, x, y)
        async with state["pg"].acquire() as con:
            data = await con.fetchval(sql, b["minx"], b["miny"], b["maxx"], b["maxy"])
        if not data:
            return Response(status_code=204)
        await state["redis"].set(key, data, ex=ttl)
        return Response(content=bytes(data), media_type=MEDIA_TYPE)

    return app


class _CountWithoutRoundTrip(object):
    """The module's Redis client, but a request count (INCR, or the counting
    script through EVALSHA / EVAL) answers 2 at once: no round trip, no EXPIRE."""

    def __init__(self, client):
        self._client = client

    async def _second_request(self, *args, **kwargs):
        return 2

    incr = evalsha = eval = _second_request

    def __getattr__(self, name):
        return getattr(self._client, name)


def _kavu_app():
    import app as host_app
    import database
    from kavu import tile_gate

    if "ratelimit" in WITHOUT:
        tile_gate.redis_client = _CountWithoutRoundTrip(tile_gate.redis_client)
    if "waitfor" in WITHOUT:
        cache = tile_gate.cache

        async def safe_cache_get(key, timeout=1.0):
            try:
                return await cache.get(key)
            except Exception:
                return None

        tile_gate.safe_cache_get = safe_cache_get
    app = host_app.create_app(fast_lane=os.environ.get("KAVU_BENCH_LANE") == "1")
    if "session" in WITHOUT:
        async def no_session():
            return None

        app.dependency_overrides[database.get_db] = no_session
    return app


def __getattr__(name):
    # Built on first access, so that uvicorn (which imports inside its loop) builds only the one it serves.
    if name == "floor":
        return _floor_app()
    if name == "kavu":
        return _kavu_app()
    raise AttributeError(name)
