"""The change feed on real PostGIS and Redis: installing and removing it, what each
kind of statement queues, and the consumer: changes made while none runs, one
consumer of two processes and the take-over, a crash in the middle of a batch.
"""

import asyncio
import time

import asyncpg
import pytest

import sample_data

from change_feed_helpers import FAST, QUEUE, ConsumerProcess, queued, wait_until

SPARE_ID = 9900001
EDITED = 6  # the plot the consumer tests edit (by a statement that changes nothing)
EDIT_SQL = 'UPDATE "GIS"."PLOT" SET "STATUS" = "STATUS" WHERE "ID" = %d' % EDITED


def tile_key(layer, x, y, z=16):
    _, tx, ty = sample_data.tile_for_3857(x, y, z)
    return ("mvt_v8:%s:%d:%d:%d" % (layer, z, tx, ty)).encode()


@pytest.fixture
async def keys(pg):
    """Cache keys: the edited plot's z16 tile, a beacon tile and a plot tile far from the edit."""
    conn = await asyncpg.connect(pg.dsn)
    try:
        x, y = await conn.fetchrow('SELECT ST_X(c), ST_Y(c) FROM (SELECT ST_Centroid("GEOMETRY") AS c'
                                   ' FROM "GIS"."PLOT" WHERE "ID" = $1) AS s', EDITED)
        fx, fy = await conn.fetchrow('SELECT ST_X(c), ST_Y(c) FROM (SELECT ST_Centroid("GEOMETRY") AS c'
                                     ' FROM "GIS"."PLOT" ORDER BY ST_Distance("GEOMETRY", (SELECT "GEOMETRY"'
                                     ' FROM "GIS"."PLOT" WHERE "ID" = $1)) DESC LIMIT 1) AS s', EDITED)
    finally:
        await conn.close()
    return {"edited": tile_key("plots", x, y), "beacons": tile_key("beacons", x, y),
            "far": tile_key("plots", fx, fy)}


@pytest.fixture
async def feed(pg):
    """The feed installed on the sample database (removed afterwards), and a connection to it."""
    import kavu.tile_gate as tile_gate

    await tile_gate.install_change_feed(pg.dsn)
    conn = await asyncpg.connect(pg.dsn)
    await conn.execute("DELETE FROM %s" % QUEUE)
    yield conn
    await conn.execute('DELETE FROM "GIS"."PLOT" WHERE "ID" = $1', SPARE_ID)
    await conn.close()
    await tile_gate.remove_change_feed(pg.dsn)


async def feed_objects(conn):
    return await conn.fetchrow(
        "SELECT (SELECT count(*) FROM pg_trigger WHERE tgname LIKE 'kavu_feed_%') AS triggers,"
        " (SELECT count(*) FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace"
        "  WHERE n.nspname = 'kavu_feed') AS functions,"
        " (SELECT count(*) FROM pg_namespace WHERE nspname = 'kavu_feed') AS schemas")


async def test_install_is_idempotent_and_removal_is_clean(pg):
    import kavu.tile_gate as tile_gate

    conn = await asyncpg.connect(pg.dsn)
    try:
        # Two installs at once and one more: the same objects, and a queued change survives.
        await asyncio.gather(tile_gate.install_change_feed(pg.dsn), tile_gate.install_change_feed(pg.dsn))
        await conn.execute('UPDATE "GIS"."PLOT" SET "STATUS" = "STATUS" WHERE "ID" = 1')
        assert await tile_gate.install_change_feed(pg.dsn) == 5
        assert tuple(await feed_objects(conn)) == (5 * 4, 5 + 1, 1)
        assert len(await queued(conn)) == 1
        await tile_gate.remove_change_feed(pg.dsn)
        await tile_gate.remove_change_feed(pg.dsn)
        assert tuple(await feed_objects(conn)) == (0, 0, 0)
        # The tables edit as before.
        assert await conn.execute('UPDATE "GIS"."PLOT" SET "STATUS" = "STATUS" WHERE "ID" = 1') == "UPDATE 1"
    finally:
        await tile_gate.remove_change_feed(pg.dsn)
        await conn.close()


@pytest.mark.parametrize("form", ["url", "sqlalchemy url", "engine", "session", "DATABASE_URL"])
async def test_the_database_may_be_named_as_the_host_has_it(pg, form):
    import kavu.tile_gate as tile_gate
    from sqlalchemy.ext.asyncio import AsyncSession, create_async_engine

    engine = create_async_engine(pg.sqlalchemy_url)
    session = AsyncSession(engine)
    database = {"url": pg.dsn, "sqlalchemy url": pg.sqlalchemy_url, "engine": engine, "session": session,
                "DATABASE_URL": None}[form]
    try:
        assert await tile_gate.install_change_feed(database) == 5
        await tile_gate.remove_change_feed(database)
    finally:
        await session.close()
        await engine.dispose()


def covers(extents, box):
    """Whether the union of the extents covers box (xmin, ymin, xmax, ymax)."""
    return (min(e[0] for e in extents) <= box[0] + 1e-6 and min(e[1] for e in extents) <= box[1] + 1e-6
            and max(e[2] for e in extents) >= box[2] - 1e-6 and max(e[3] for e in extents) >= box[3] - 1e-6)


EXTENT_SQL = ('SELECT ST_XMin(e), ST_YMin(e), ST_XMax(e), ST_YMax(e) FROM '
              '(SELECT ST_Extent("GEOMETRY") AS e FROM "GIS"."PLOT" WHERE %s) AS s')

# (what, statements, rows whose extent the queue must cover (a WHERE on PLOT, before and after),
#  expected (layer, operation, row_count) rows, at most this many extents)
STATEMENT_CASES = [
    ("insert", ['INSERT INTO "GIS"."PLOT" SELECT %d, \'X1\', "STATUS", "AREA_SYSTEM", "GENERAL_LU", "CADZONE",'
                ' "DETAIL_LU", "file_no", ST_Translate("GEOMETRY", 500, 0) FROM "GIS"."PLOT" WHERE "ID" = 1'
                % SPARE_ID],
     '"ID" = %d' % SPARE_ID, [("plots", "INSERT", 1)], 1),
    ("attribute update", ['UPDATE "GIS"."PLOT" SET "STATUS" = "STATUS" WHERE "ID" = 2'],
     '"ID" = 2', [("plots", "UPDATE", 1)], 1),
    # Moved within the data: statistics the server gathers meanwhile keep the layer's
    # estimated extent (the centroid route's), which a move out of it would leave stale.
    ("moved feature", ['UPDATE "GIS"."PLOT" SET "GEOMETRY" = ST_Translate("GEOMETRY", 10, 0) WHERE "ID" = 3',
                       'UPDATE "GIS"."PLOT" SET "GEOMETRY" = ST_Translate("GEOMETRY", -10, 0) WHERE "ID" = 3'],
     '"ID" = 3', [("plots", "UPDATE", 1), ("plots", "UPDATE", 1)], 2),
    ("bulk statement", ['UPDATE "GIS"."PLOT" SET "STATUS" = "STATUS"'],
     "true", [("plots", "UPDATE", None)], 64),
    ("no row", ['UPDATE "GIS"."BEACON" SET "STATUS" = "STATUS" WHERE "ID" < 0'], None, [], 0),
    ("delete", ['INSERT INTO "GIS"."PLOT" SELECT %d, \'X1\', "STATUS", "AREA_SYSTEM", "GENERAL_LU",'
                ' "CADZONE", "DETAIL_LU", "file_no", "GEOMETRY" FROM "GIS"."PLOT" WHERE "ID" = 4' % SPARE_ID,
                'DELETE FROM "GIS"."PLOT" WHERE "ID" = %d' % SPARE_ID],
     '"ID" = 4', [("plots", "INSERT", 1), ("plots", "DELETE", 1)], 1),
]


@pytest.mark.parametrize("what,statements,where,expected,max_extents", STATEMENT_CASES,
                         ids=[c[0] for c in STATEMENT_CASES])
async def test_each_statement_queues_its_layer_and_extents(feed, what, statements, where, expected,
                                                           max_extents):
    box = await feed.fetchrow(EXTENT_SQL % where) if where else None
    for sql in statements:
        await feed.execute(sql)
    if box is not None and box[0] is None:  # an inserted row: its extent after the statement
        box = await feed.fetchrow(EXTENT_SQL % where)
    rows = await queued(feed)
    plots = await feed.fetchval('SELECT count(*) FROM "GIS"."PLOT"')
    assert [(r["layer"], r["operation"], r["row_count"]) for r in rows] == [
        (layer, op, plots if n is None else n) for layer, op, n in expected]
    for r in rows:
        assert 1 <= len(r["extents"]) <= max_extents
        assert all(len(e) == 4 and e[0] <= e[2] and e[1] <= e[3] for e in r["extents"])
    if rows and what != "delete":
        assert covers(rows[0]["extents"], tuple(box))
    if what == "bulk statement":
        assert len(rows[0]["extents"]) > 1  # grouped, not one box for the whole layer


async def test_a_rolled_back_edit_queues_nothing(feed):
    tr = feed.transaction()
    await tr.start()
    await feed.execute('UPDATE "GIS"."PLOT" SET "STATUS" = "STATUS" WHERE "ID" = 5')
    assert len(await queued(feed)) == 1  # seen inside the edit's own transaction
    await tr.rollback()
    assert await queued(feed) == []


async def test_changes_made_while_no_consumer_runs_are_consumed_when_one_starts(feed, pg, redis_db, keys,
                                                                             monkeypatch):
    import kavu.tile_gate as tile_gate

    for k, v in FAST.items():
        monkeypatch.setenv(k, v)
    PLOT_KEY = keys["edited"]
    redis_db.set(PLOT_KEY, b"old tile")
    redis_db.set(keys["beacons"], b"beacon tile")
    redis_db.set(keys["far"], b"far tile")
    await feed.execute(EDIT_SQL)
    await asyncio.sleep(0.3)
    assert redis_db.get(PLOT_KEY) == b"old tile"  # nobody consumes yet
    task = tile_gate.start_change_consumer(pg.dsn)
    try:
        async def consumed():
            return redis_db.get(PLOT_KEY) is None and not await queued(feed)
        await wait_until(consumed)
        # Another layer, and a tile of the layer away from the change, are left alone.
        assert redis_db.get(keys["beacons"]) == b"beacon tile"
        assert redis_db.get(keys["far"]) == b"far tile"
        # And an edit made while it runs, woken by the notification.
        redis_db.set(PLOT_KEY, b"old tile")
        started = time.monotonic()
        await feed.execute(EDIT_SQL)
        await wait_until(consumed)
        assert time.monotonic() - started < 5
    finally:
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task


async def consumer_of(pg):
    """The pid of the session that holds the consumer lock, or None."""
    conn = await asyncpg.connect(pg.dsn)
    try:
        return await conn.fetchval("SELECT pid FROM pg_locks WHERE locktype = 'advisory' AND granted"
                                   " AND ((classid::bigint << 32) | objid::bigint) = $1", 0x6b61767543534d52)
    finally:
        await conn.close()


async def test_one_of_two_workers_consumes_and_the_other_takes_over(feed, pg, redis_db, keys, tmp_path):
    PLOT_KEY = keys["edited"]
    workers = [ConsumerProcess(pg.dsn, str(tmp_path / ("consumer%d.log" % i))) for i in range(2)]
    try:
        await wait_until(lambda: asyncio.sleep(0, sum("this worker consumes" in w.log() for w in workers) == 1
                                               and sum("another worker consumes" in w.log() for w in workers) == 1))
        holder = next(w for w in workers if "this worker consumes" in w.log())
        other = next(w for w in workers if w is not holder)
        for _ in range(3):
            redis_db.set(PLOT_KEY, b"old tile")
            await feed.execute(EDIT_SQL)
            await wait_until(lambda: asyncio.sleep(0, redis_db.get(PLOT_KEY) is None))
        assert "change(s) of plots done" in holder.log()
        assert "done" not in other.log()
        killed = time.monotonic()
        holder.kill()
        other.wait_for_log("this worker consumes", timeout=10)
        failover = time.monotonic() - killed
        assert failover < 5  # a lock retry of 0.2 s and the server noticing the dead session
        redis_db.set(PLOT_KEY, b"old tile")
        await feed.execute(EDIT_SQL)
        await wait_until(lambda: asyncio.sleep(0, redis_db.get(PLOT_KEY) is None))
        assert await queued(feed) == []
    finally:
        for w in workers:
            w.kill()


async def test_a_consumer_killed_in_the_middle_of_a_batch_leaves_it_queued(feed, pg, redis_server,
                                                                          redis_db, keys, tmp_path):
    PLOT_KEY = keys["edited"]
    redis_db.set(PLOT_KEY, b"old tile")
    first = ConsumerProcess(pg.dsn, str(tmp_path / "first.log"))
    second = None
    try:
        first.wait_for_log("this worker consumes")
        redis_server.pause()  # the cache work of the batch now hangs
        await feed.execute(EDIT_SQL)

        async def holding_batch():
            return await feed.fetchval("SELECT count(*) FROM pg_stat_activity WHERE application_name = $1"
                                       " AND state = 'idle in transaction'", "kavu change consumer")
        await wait_until(holding_batch)
        first.kill()
        # The server rolled the batch back: the change is still queued, untouched in Redis.
        await wait_until(lambda: asyncio.sleep(0, True))
        assert [(r["layer"], r["operation"]) for r in await queued(feed)] == [("plots", "UPDATE")]
        redis_server.resume()
        assert redis_db.get(PLOT_KEY) == b"old tile"
        second = ConsumerProcess(pg.dsn, str(tmp_path / "second.log"))
        await wait_until(lambda: asyncio.sleep(0, redis_db.get(PLOT_KEY) is None))
        second.wait_for_log("1 change(s) of plots done")
        assert await queued(feed) == []
    finally:
        redis_server.resume()
        first.kill()
        if second is not None:
            second.kill()


@pytest.mark.subprocess
def test_the_host_app_runs_the_consumer_when_asked(feed, pg, redis_db, keys, run_python):
    PLOT_KEY = keys["edited"]
    # The app's start-up starts the consumer with KAVU_CHANGE_CONSUMER=1, its shut-down stops it.
    code = """
        import asyncio, time
        import asyncpg, redis
        import app as host
        from kavu import tile_gate

        async def main():
            r = redis.Redis(host=tile_gate.redis_host, port=tile_gate.redis_port)
            r.set(%r, b"old tile")
            async with host.app.router.lifespan_context(host.app):
                conn = await asyncpg.connect(%r)
                await conn.execute(%r)
                deadline = time.monotonic() + 15
                while r.get(%r) is not None and time.monotonic() < deadline:
                    await asyncio.sleep(0.05)
                print("dropped" if r.get(%r) is None else "kept")
                await conn.close()
            print("consumers left:", len(tile_gate._change_consumers))

        asyncio.run(main())
    """ % (PLOT_KEY, pg.dsn, EDIT_SQL, PLOT_KEY, PLOT_KEY)
    # The consumer's own database setting wins over DATABASE_URL (which may name a replica).
    proc = run_python(code, env=dict(FAST, KAVU_CHANGE_CONSUMER="1", KAVU_FEED_DATABASE_URL=pg.sqlalchemy_url,
                                     DATABASE_URL="postgresql://nobody@127.0.0.1:1/none"), check=True)
    assert proc.stdout.splitlines()[-2:] == ["dropped", "consumers left: 0"], proc.stdout + proc.stderr
