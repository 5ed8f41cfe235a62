"""Database faults on the real PostgreSQL, route by route: answers bounded in
time, recovery without a restart, no wrong bytes served or cached.

Each test takes one route and one fault from the table below:
  1. a fresh render (empty cache) with the database healthy;
  2. the fault is made, the route asked once more with an empty cache, and
     the answer must come within the route's time-out plus the margins of
     a request's database work, with the status the table gives (a time-out
     no sooner than the route's bound, with its error line in the log);
  3. the fault is lifted (the server restarted, backends resumed, locks
     released -- also when the test fails), and the route must answer as
     fresh again, on the same app and the same process;
  4. whatever the cache holds then is the fresh render.

The routes' bounds are this run's short ones (route_timeouts.SHORT);
test_route_timeouts.py checks the defaults.

The host's sessions name themselves "kavu-host" to the server; those are
the backends that the faults terminate or freeze.
"""
import asyncio
import contextlib
import json
import logging
import time

import pytest

import route_timeouts
import sample_data

tile_gate = pytest.importorskip("kavu.tile_gate")

pytestmark = pytest.mark.usefixtures("redis_server")

HOST_APPLICATION = "kavu-host"
TABLES = [record["table"] for record in tile_gate.LAYER_CONFIG.values()]  # every layer's
# Beyond a route's own time-out: the margin for commit, rollback and close,
# the grace for work on a terminated connection, and slack for a busy machine.
SLACK = 2.0 + 3.0 + 3.0

LOGGER = "kavu.tile_gate"
EXT = sample_data.extent_lonlat("small")
LGA_TILE = sample_data.known_tile(8, "lgas", "small")
LOW_LGA_TILE = sample_data.known_tile(6, "lgas", "small")  # another zoom band


class Route(object):
    def __init__(self, name, path, params, timeout, timeout_log=None):
        self.name, self.path, self.params, self.timeout = name, path, params, timeout
        self.timeout_log = timeout_log  # the error line of a statement's time-out

    async def ask(self, client):
        return await client.get(self.path, params=self.params)


ROUTES = {
    "xyz": Route("xyz", "/gis/lgas/%d/%d/%d.pbf" % LGA_TILE, None, route_timeouts.tile_timeout(LGA_TILE[0]),
                 "Timeout generating tile lgas/%d/%d/%d" % LGA_TILE),
    "xyz z6": Route("xyz z6", "/gis/lgas/%d/%d/%d.pbf" % LOW_LGA_TILE, None, route_timeouts.tile_timeout(6),
                    "Timeout generating tile lgas/%d/%d/%d" % LOW_LGA_TILE),
    "bbox": Route("bbox", "/gis/lgas/bbox/", {"minx": EXT[0] - 0.001, "miny": EXT[1] - 0.001,
                                             "maxx": EXT[2] + 0.001, "maxy": EXT[3] + 0.001},
                  route_timeouts.SHORT["KAVU_BBOX_TIMEOUT"], "Timeout generating bbox tile for lgas"),
    "centroid": Route("centroid", "/gis/lgas/", None, route_timeouts.SHORT["KAVU_CENTROID_TIMEOUT"],
                      "Timeout calculating centroid for lgas"),
    "health": Route("health", "/gis/health/", None, 2.0),
    "ready": Route("ready", "/gis/ready/", None, 2.0),
}


# ---- faults ---------------------------------------------------------------------------


async def host_backends(pgc):
    return [r["pid"] for r in await pgc.fetch(
        "SELECT pid FROM pg_stat_activity WHERE application_name = $1", HOST_APPLICATION)]


async def lock_waiters(pgc):
    """Host backends waiting for a lock. The connection holds the locks in its own
    transaction, whose statistics snapshot would never change: it is cleared first."""
    await pgc.execute("SELECT pg_stat_clear_snapshot()")
    return [r["pid"] for r in await pgc.fetch(
        "SELECT pid FROM pg_stat_activity WHERE application_name = $1 AND wait_event_type = 'Lock'",
        HOST_APPLICATION)]


@contextlib.asynccontextmanager
async def postgres_stopped(pg, pgc):
    pg.shut_down()
    try:
        yield {}
    finally:
        pg.start_again()


@contextlib.asynccontextmanager
async def tables_locked(pg, pgc):
    tx = pgc.transaction()
    await tx.start()
    try:
        await pgc.execute("LOCK TABLE %s IN ACCESS EXCLUSIVE MODE" % ", ".join(TABLES))
        yield {}
    finally:
        await tx.rollback()


@contextlib.asynccontextmanager
async def caught_in_a_lock_wait(pgc, strike, undo=None):
    """The tables stay locked until the request's statement waits for them; then `strike`
    is done to its backend and the locks are released. Yields {"mid_statement": pids}."""
    tx = pgc.transaction()
    await tx.start()
    await pgc.execute("LOCK TABLE %s IN ACCESS EXCLUSIVE MODE" % ", ".join(TABLES))
    struck = {"mid_statement": []}

    async def watch():
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            waiting = await lock_waiters(pgc)
            if waiting:
                await strike(waiting)
                struck["mid_statement"] = waiting
                await tx.rollback()
                return
            await asyncio.sleep(0.02)

    watcher = asyncio.ensure_future(watch())
    try:
        yield struck
    finally:
        watcher.cancel()
        await asyncio.gather(watcher, return_exceptions=True)
        if not struck["mid_statement"]:
            await tx.rollback()
        if undo is not None:
            undo(struck["mid_statement"])


@contextlib.asynccontextmanager
async def backends_terminated(pg, pgc):
    """The pooled backends are killed, and a request's statement is killed while it waits
    for a table lock."""
    async def terminate(pids):
        for pid in pids:
            await pgc.execute("SELECT pg_terminate_backend($1)", pid)

    await terminate(await host_backends(pgc))
    await asyncio.sleep(0.2)  # the pool notices when its connections hear of it
    async with caught_in_a_lock_wait(pgc, terminate) as struck:
        yield struck


@contextlib.asynccontextmanager
async def backend_frozen_mid_statement(pg, pgc):
    """The request's statement waits for a table lock and its backend is frozen there: the
    statement's time-out comes, but its cancellation and rollback are never answered."""
    async def freeze(pids):
        pg.pause_backends(pids)

    async with caught_in_a_lock_wait(pgc, freeze, undo=pg.resume_backends) as struck:
        yield struck


@contextlib.contextmanager
def pinged_after_idle(seconds):
    """The pool's checkout check skips connections used less than `seconds` ago."""
    import database

    kept = database.settings()
    database._settings = kept._replace(ping_after_idle=seconds)
    try:
        yield
    finally:
        database._settings = kept


def paused_backends(ping_after_idle):
    """The pooled backends are frozen, with the checkout check after `ping_after_idle`:
    0 checks every checkout; the warm-up request's connection is then within a longer one."""
    @contextlib.asynccontextmanager
    async def fault(pg, pgc):
        pids = await host_backends(pgc)
        assert pids, "the warm-up request left no pooled connection to freeze"
        with pinged_after_idle(ping_after_idle):
            pg.pause_backends(pids)
            try:
                yield {}
            finally:
                pg.resume_backends(pids)
    return fault


FAULTS = {
    "postgres stopped": postgres_stopped,
    "backends terminated": backends_terminated,
    "backends paused": paused_backends(0.0),
    "backends paused right after use": paused_backends(60.0),
    "backend frozen mid-statement": backend_frozen_mid_statement,
    "table lock": tables_locked,
}

TIMEOUT = {"xyz": (408, {"detail": "Tile generation timeout at zoom 8"}),
           "xyz z6": (408, {"detail": "Tile generation timeout at zoom 6"}),
           "bbox": (408, {"detail": "Query timeout"}),
           "centroid": (408, {"detail": "Centroid calculation timeout"})}
FAILED = {"xyz": (500, {"detail": "Internal server error"}),
          "bbox": (500, {"detail": "Internal server error"}),
          "centroid": (500, {"detail": "Database error"})}
FRESH = "fresh"  # the answer of the healthy database: same status, same bytes
UNHEALTHY = "database unhealthy"
NOT_READY = "not ready"  # 503, the health record with the database unhealthy

# (fault, route) -> the answer while the fault lasts
EXPECTED = {
    ("postgres stopped", "xyz"): FAILED["xyz"],
    ("postgres stopped", "bbox"): FAILED["bbox"],
    ("postgres stopped", "centroid"): FAILED["centroid"],
    ("postgres stopped", "health"): UNHEALTHY,
    ("postgres stopped", "ready"): NOT_READY,
    # Read again on a fresh connection within the same time-out.
    ("backends terminated", "xyz"): FRESH,
    ("backends terminated", "bbox"): FRESH,
    ("backends terminated", "centroid"): FRESH,
    ("backends terminated", "health"): FRESH,
    # The pool drops a frozen connection when it does not answer its check at
    # checkout, and a fresh one serves.
    ("backends paused", "xyz"): FRESH,
    ("backends paused", "bbox"): FRESH,
    ("backends paused", "centroid"): FRESH,
    ("backends paused", "health"): FRESH,
    ("backends paused", "ready"): FRESH,
    # A connection used within PING_AFTER_IDLE is lent unchecked: the statement meets the
    # frozen backend and is cut off at its time-out.
    ("backends paused right after use", "xyz"): TIMEOUT["xyz"],
    ("backends paused right after use", "bbox"): TIMEOUT["bbox"],
    # Cut off at the time-out plus the margin; the connection is not reused.
    ("backend frozen mid-statement", "xyz"): TIMEOUT["xyz"],
    ("backend frozen mid-statement", "bbox"): TIMEOUT["bbox"],
    ("table lock", "xyz"): TIMEOUT["xyz"],
    ("table lock", "xyz z6"): TIMEOUT["xyz z6"],
    ("table lock", "bbox"): TIMEOUT["bbox"],
    ("table lock", "centroid"): FRESH,  # the estimated extent reads statistics, not the table
    ("table lock", "health"): FRESH,
}


# ---- the matrix -----------------------------------------------------------------------


@pytest.fixture
async def pgc(pg):
    import asyncpg

    conn = await asyncpg.connect(pg.dsn)
    yield conn
    await conn.close()


def same_answer(route, r, fresh):
    if route.name in ("health", "ready", "centroid"):
        return r.status_code == fresh.status_code and r.json() == fresh.json()
    return r.status_code == fresh.status_code and r.content == fresh.content


def assert_cache_holds_only(route, redis_db, fresh):
    for key in redis_db.keys("mvt_v8:*"):
        value = redis_db.get(key)
        if route.name == "centroid":
            assert json.loads(value.decode()) == fresh.json()["data"], key
        else:
            assert value == fresh.content, key


@pytest.mark.parametrize("fault,route_name", sorted(EXPECTED))
async def test_database_fault(client, pg, pgc, redis_db, caplog, fault, route_name):
    import database

    caplog.set_level(logging.INFO, logger=LOGGER)
    route = ROUTES[route_name]
    fresh = await route.ask(client)
    assert fresh.status_code == 200
    if route.name in ("health", "ready"):
        assert fresh.json()["database_status"] == "healthy"

    expected = EXPECTED[fault, route_name]
    redis_db.flushall()
    async with FAULTS[fault](pg, pgc) as struck:
        started = time.monotonic()
        during = await asyncio.wait_for(route.ask(client), timeout=route.timeout + 60)
        waited = time.monotonic() - started
    if route.name in ("xyz", "bbox") and "mid_statement" in struck:
        assert struck["mid_statement"], "the statement was not caught while it waited for the lock"
    assert waited <= route.timeout + SLACK, (fault, route_name, waited)
    if expected == FRESH:
        assert same_answer(route, during, fresh), (during.status_code, during.text[:200])
    elif expected == UNHEALTHY:
        assert during.status_code == 200
        assert during.json() == dict(fresh.json(), database_status="unhealthy")
    elif expected == NOT_READY:
        assert during.status_code == 503
        assert during.json() == dict(fresh.json(), status="unhealthy", database_status="unhealthy")
    else:
        assert (during.status_code, during.json()) == expected
    if expected in TIMEOUT.values():
        assert waited >= route.timeout - 0.05, (fault, route_name, waited)  # it waited for its own bound
        errors = [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.ERROR]
        assert route.timeout_log in errors, errors
        assert redis_db.keys("mvt_v8:*") == []
    assert_cache_holds_only(route, redis_db, fresh)

    # Recovery on the same app: the pool hands out healthy connections again.
    redis_db.flushall()
    deadline = time.monotonic() + 30
    after = await route.ask(client)
    while not same_answer(route, after, fresh) and time.monotonic() < deadline:
        await asyncio.sleep(0.5)
        after = await route.ask(client)
    assert same_answer(route, after, fresh), (after.status_code, after.text[:200])
    again = await route.ask(client)  # a hit where the route caches
    assert same_answer(route, again, fresh)
    assert_cache_holds_only(route, redis_db, fresh)
    assert database.pool_checked_out() == 0
