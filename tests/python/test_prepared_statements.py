"""The tile statement as a prepared statement of the session's own asyncpg connection.

Where nothing stands in the way the statement goes straight to the driver
connection the session checked out; a host that listens to SQLAlchemy's
execution events (tracing, statement logs) gets every statement through
execute(text(...)) instead, so that listener is how these tests run the text()
path beside the prepared one on the same data. asyncpg's query logger (added
to each pooled connection when it connects) shows which one ran.
"""
import asyncio
import logging

import pytest
import sample_data

tile_gate = pytest.importorskip("kavu.tile_gate")

LOGGER = "kavu.tile_gate"
EXT = sample_data.extent_lonlat("small")
AROUND = {"minx": EXT[0] - 0.001, "miny": EXT[1] - 0.001, "maxx": EXT[2] + 0.001, "maxy": EXT[3] + 0.001}
MERCATOR = {"minx": 823700, "miny": 1000300, "maxx": 824900, "maxy": 1000800, "srid": 3857}

pytestmark = pytest.mark.usefixtures("redis_server")


def tile_url(layer, z, x, y):
    return "/gis/%s/%d/%d/%d.pbf" % (layer, z, x, y)


def xyz(layer, z):
    return tile_url(layer, *sample_data.known_tile(z, layer, "small")), {}


# (url, query) of tile requests that reach the database
REQUESTS = {
    "lgas z6": xyz("lgas", 6),
    "districts z9": xyz("districts", 9),
    "cadzones z11": xyz("cadzones", 11),
    "plots z14": xyz("plots", 14),
    "plots z16": xyz("plots", 16),
    "beacons z18": xyz("beacons", 18),
    "bbox plots 4326": ("/gis/plots/bbox/", AROUND),
    "bbox plots 4326 raw": ("/gis/plots/bbox/", dict(AROUND, simplify="false")),
    "bbox beacons 3857": ("/gis/beacons/bbox/", MERCATOR),
    "bbox lgas 3857 limited": ("/gis/lgas/bbox/", dict(MERCATOR, max_features=1)),
}


@pytest.fixture
def text_path():
    """A host's execution listener on every engine: statements go through execute(text(...))."""
    from sqlalchemy import event
    from sqlalchemy.engine import Engine

    traced = []

    def trace(conn, cursor, statement, parameters, context, executemany):
        traced.append(statement)

    event.listen(Engine, "before_cursor_execute", trace)
    yield traced
    event.remove(Engine, "before_cursor_execute", trace)


@pytest.fixture
async def driver_queries():
    """What the pooled asyncpg connections of this test's loop send through their own query methods."""
    import database
    from sqlalchemy import event

    seen = []
    pool = database.get_engine().sync_engine.pool

    def on_connect(dbapi_connection, record):
        dbapi_connection.driver_connection.add_query_logger(lambda q: seen.append(q.query))

    event.listen(pool, "connect", on_connect)
    yield seen
    event.remove(pool, "connect", on_connect)


async def fresh(client, redis_db, url, query):
    redis_db.flushdb()
    r = await client.get(url, params=query)
    assert r.status_code in (200, 204)
    assert r.headers.get("x-cache") != "HIT"
    return r


@pytest.mark.parametrize("name", list(REQUESTS))
async def test_prepared_tiles_are_the_bytes_of_text(client, redis_db, driver_queries, request, name):
    url, query = REQUESTS[name]
    prepared = await fresh(client, redis_db, url, query)
    assert any("$1" in q and "ST_AsMVT" in q for q in driver_queries)
    # only the 4326 reprojection, read through text() as a row, opens a transaction first
    assert ("BEGIN;" in driver_queries) == (url.endswith("/bbox/") and "srid" not in query)

    traced = request.getfixturevalue("text_path")
    del driver_queries[:]
    through_text = await fresh(client, redis_db, url, query)
    assert any("ST_AsMVT" in s for s in traced)
    assert not any("ST_AsMVT" in q for q in driver_queries)
    assert (through_text.status_code, through_text.content) == (prepared.status_code, prepared.content)
    assert prepared.status_code == 200 or name.endswith("limited")


async def test_one_prepared_statement_per_text_on_a_connection(client, redis_db, driver_queries, pg):
    """asyncpg's cache keeps one statement per text: the same tile twice prepares once."""
    url, _ = REQUESTS["plots z16"]
    for _ in range(3):
        await fresh(client, redis_db, url, {})
    import database
    async with database.SessionLocal() as session:
        driver = (await (await session.connection()).get_raw_connection()).driver_connection
        rows = await driver.fetch("SELECT statement FROM pg_prepared_statements")
    tile_statements = [r["statement"] for r in rows if "ST_AsMVT" in r["statement"]]
    assert len(tile_statements) == 1 and "ST_MakeEnvelope($1, $2, $3, $4, 3857)" in tile_statements[0]


def error_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.ERROR]


@pytest.mark.parametrize(
    "url, query, detail",
    [(xyz("districts", 9)[0], {}, "Database error"),
     ("/gis/districts/bbox/", MERCATOR, "Internal server error")],
)
async def test_a_database_error_answers_and_logs_as_through_text(client, redis_db, pg, caplog, request, url, query,
                                                                 detail):
    import asyncpg

    caplog.set_level(logging.INFO, logger=LOGGER)
    admin = await asyncpg.connect(pg.dsn)
    try:
        await admin.execute('ALTER TABLE "GIS"."Districts" RENAME COLUMN "name" TO "name_gone"')
        prepared = await client.get(url, params=query)
        prepared_lines = error_lines(caplog)
        caplog.clear()
        request.getfixturevalue("text_path")
        through_text = await client.get(url, params=query)
        text_lines = error_lines(caplog)
    finally:
        await admin.execute('ALTER TABLE "GIS"."Districts" RENAME COLUMN "name_gone" TO "name"')
        await admin.close()
    assert (prepared.status_code, prepared.json()) == (through_text.status_code, through_text.json()) == (
        500, {"detail": detail})
    assert prepared_lines == text_lines and len(text_lines) == 1
    assert 'column "name" does not exist' in text_lines[0] and "$1" in text_lines[0]


async def test_a_type_change_behind_the_prepared_statement_is_planned_again(client, redis_db, driver_queries, pg):
    """ALTER of a column the statement reads: the connection's statement is used again, still 200, same bytes."""
    import asyncpg

    url, _ = REQUESTS["districts z9"]
    before = await fresh(client, redis_db, url, {})
    admin = await asyncpg.connect(pg.dsn)
    try:
        await admin.execute('ALTER TABLE "GIS"."Districts" ALTER COLUMN "name" TYPE varchar(200)')
        after = await fresh(client, redis_db, url, {})
    finally:
        await admin.execute('ALTER TABLE "GIS"."Districts" ALTER COLUMN "name" TYPE text')
        await admin.close()
    assert (after.status_code, after.content) == (before.status_code, before.content) and before.status_code == 200


async def lock_waiters(admin):
    return await admin.fetchval(
        "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'kavu-host' "
        "AND wait_event_type = 'Lock' AND query LIKE '%ST_AsMVT%'")


async def test_a_cancelled_request_cancels_its_prepared_statement(client, redis_db, pg, driver_queries):
    import asyncpg
    import database

    url, _ = REQUESTS["lgas z6"]
    admin = await asyncpg.connect(pg.dsn)
    holder = await asyncpg.connect(pg.dsn)
    try:
        tx = holder.transaction()
        await tx.start()
        await holder.execute('LOCK TABLE "GIS"."LGAs" IN ACCESS EXCLUSIVE MODE')
        pending = asyncio.ensure_future(client.get(url))
        for _ in range(200):  # the statement reaches the lock (at most 10 s)
            if await lock_waiters(admin):
                break
            await asyncio.sleep(0.05)
        assert await lock_waiters(admin) == 1
        pending.cancel()
        with pytest.raises(asyncio.CancelledError):
            await pending
        assert any("ST_AsMVT" in q for q in driver_queries)  # logged by the driver as it ended
        for _ in range(200):
            if not await lock_waiters(admin):
                break
            await asyncio.sleep(0.05)
        assert await lock_waiters(admin) == 0  # gone while the lock is still held
        await tx.rollback()
    finally:
        await holder.close()
        await admin.close()
    assert database.pool_checked_out() == 0
    r = await client.get(url)
    assert r.status_code == 200


@pytest.mark.subprocess
def test_statements_cut_off_together_are_read_again(redis_db, run_python):
    """N tile statements wait for a table lock; their backends are terminated at once.

    Their errors are translated side by side in SQLAlchemy's greenlets (it once
    aborted the process: a child interpreter runs it), and each read is tried
    again on a fresh connection: all N answer their tile.
    """
    redis_db.flushdb()
    proc = run_python("""
        import asyncio, os
        import asyncpg, httpx
        import sample_data

        N = 12
        TILE = "/gis/plots/%d/%d/%d.pbf" % sample_data.known_tile(16, "plots", "small")
        WAITING = ("SELECT pid FROM pg_stat_activity WHERE application_name = 'kavu-host' "
                   "AND wait_event_type = 'Lock' AND query LIKE '%ST_AsMVT%'")

        async def main():
            import app  # inside the loop that serves it
            admin = await asyncpg.connect(os.environ["KAVU_PG_DSN"])
            holder = await asyncpg.connect(os.environ["KAVU_PG_DSN"])
            tx = holder.transaction()
            await tx.start()
            await holder.execute('LOCK TABLE "GIS"."PLOT" IN ACCESS EXCLUSIVE MODE')
            transport = httpx.ASGITransport(app=app.app)
            async with httpx.AsyncClient(transport=transport, base_url="http://testserver") as client:
                pending = [asyncio.ensure_future(client.get(TILE)) for _ in range(N)]
                waiting = []
                for _ in range(500):  # every statement reaches the lock (at most 10 s)
                    waiting = [r["pid"] for r in await admin.fetch(WAITING)]
                    if len(waiting) == N:
                        break
                    await asyncio.sleep(0.02)
                await admin.execute("SELECT pg_terminate_backend(pid) FROM unnest($1::int[]) AS pid", waiting)
                await tx.rollback()
                answers = await asyncio.gather(*pending)
            print(len(waiting), sorted({r.status_code for r in answers}))

        asyncio.run(main())
    """, env={"DB_POOL_SIZE": "12", "DB_MAX_OVERFLOW": "4"}, timeout=90)  # every statement holds a connection
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.split("\n")[-2] == "12 [200]", proc.stdout[-2000:]
