"""The change consumer waits for the replicas: a primary with a real streaming standby
(pg_basebackup -R), the standby's replay paused and resumed, the wait bounded.

Both ways of naming the replicas: the standby's own DSN (its pg_last_wal_replay_lsn()) and
"standbys" (the primary's pg_stat_replication).
"""

import asyncio
import logging
import time

import asyncpg
import pytest

import sample_data
import services
from change_feed_helpers import FAST, wait_until

EDITED = 11
BOUND = 1.5  # KAVU_FEED_REPLICA_WAIT of these tests


@pytest.fixture(scope="module")
def cluster():
    primary = services.PostgresServer(settings=services.StandbyServer.REPLICATION_SETTINGS)
    standby = None
    try:
        primary.start()
        sample_data.load(primary.dsn, "small", quiet=True)
        standby = services.StandbyServer(primary).start()
        yield primary, standby
    finally:
        if standby is not None:
            standby.stop()
        primary.stop()


async def pause_replay(replica):
    await replica.execute("SELECT pg_wal_replay_pause()")
    await wait_until(lambda: replica.fetchval("SELECT pg_get_wal_replay_pause_state() = 'paused'"))


async def replayed(primary, standby):
    p = await asyncpg.connect(primary.dsn)
    s = await asyncpg.connect(standby.dsn)
    try:
        position = await p.fetchval("SELECT pg_current_wal_lsn()")
        return await s.fetchval("SELECT pg_last_wal_replay_lsn() >= $1", position)
    finally:
        await p.close()
        await s.close()


@pytest.mark.parametrize("naming", ["dsn", "standbys"])
async def test_the_consumer_waits_for_the_standby_within_its_bound(cluster, naming, redis_db, monkeypatch,
                                                                  caplog):
    import kavu.tile_gate as tile_gate

    primary, standby = cluster
    for k, v in dict(FAST, KAVU_FEED_REPLICA_WAIT=str(BOUND),
                     KAVU_FEED_REPLICAS=standby.dsn if naming == "dsn" else "standbys").items():
        monkeypatch.setenv(k, v)
    await tile_gate.install_change_feed(primary.dsn)
    conn = await asyncpg.connect(primary.dsn)
    replica = await asyncpg.connect(standby.dsn)
    x, y = await conn.fetchrow('SELECT ST_X(c), ST_Y(c) FROM (SELECT ST_Centroid("GEOMETRY") AS c'
                               ' FROM "GIS"."PLOT" WHERE "ID" = $1) AS s', EDITED)
    _, tx, ty = sample_data.tile_for_3857(x, y, 16)
    KEY = ("mvt_v8:plots:16:%d:%d" % (tx, ty)).encode()
    task = tile_gate.start_change_consumer(primary.dsn)
    try:
        await wait_until(lambda: replayed(primary, standby))
        # Replay paused: the change is not dropped while the standby still has the old row.
        await pause_replay(replica)
        redis_db.set(KEY, b"old tile")
        await conn.execute('UPDATE "GIS"."PLOT" SET "STATUS" = "STATUS" WHERE "ID" = $1', EDITED)
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger="kavu.tile_gate"):
            await asyncio.sleep(BOUND / 2)
            assert redis_db.get(KEY) == b"old tile"
            await replica.execute("SELECT pg_wal_replay_resume()")
            await wait_until(lambda: asyncio.sleep(0, redis_db.get(KEY) is None))
        # dropped once replayed, not at the bound
        assert [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING] == []

        # Paused for good: dropped at the bound anyway, with a warning.
        await pause_replay(replica)
        redis_db.set(KEY, b"old tile")
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger="kavu.tile_gate"):
            edited = time.monotonic()
            await conn.execute('UPDATE "GIS"."PLOT" SET "STATUS" = "STATUS" WHERE "ID" = $1', EDITED)
            await wait_until(lambda: asyncio.sleep(0, redis_db.get(KEY) is None), timeout=BOUND + 5)
            waited = time.monotonic() - edited
        assert BOUND - 0.1 <= waited < BOUND + 2
        assert any("did not replay the batch within 1.5 s; invalidating anyway" in r.getMessage()
                   for r in caplog.records)
    finally:
        task.cancel()
        await asyncio.gather(task, return_exceptions=True)
        await replica.execute("SELECT pg_wal_replay_resume()")
        await replica.close()
        await conn.close()
        await tile_gate.remove_change_feed(primary.dsn)
