"""The host pool's check at checkout, on a pool of one connection of the real PostgreSQL.

A connection checked out again less than DB_PING_AFTER_IDLE after it was
handed back (or opened) is lent without its ping; one idle for longer is
pinged within DB_PING_TIMEOUT and dropped when it does not answer, and the
pool opens a fresh one. Each case hands the connection back after a
statement of its own, does something to its server process, and checks out
again: which backend was lent, and did the ping reach it (the ping is the
empty statement ";", which the server then shows as the backend's last
query)?
"""
import asyncio
import contextlib
import os
import signal

import pytest

import database

USED = "SELECT 1 AS used_by_the_test"
PING = ";"
SHORT_IDLE = 0.05  # the idle limit of the cases that sit past it


@contextlib.contextmanager
def pool_settings(**changes):
    kept = database.settings()
    database._settings = kept._replace(**changes)
    try:
        yield
    finally:
        database._settings = kept


@pytest.fixture
async def pgc(pg):
    import asyncpg

    conn = await asyncpg.connect(pg.dsn)
    yield conn
    await conn.close()


async def lent_backend():
    """Check a connection out of the loop's pool: its driver connection and backend pid."""
    conn = await database.get_engine().connect()
    raw = await conn.get_raw_connection()
    return conn, raw.driver_connection, raw.driver_connection.get_server_pid()


async def last_query(pgc, pid):
    await pgc.execute("SELECT pg_stat_clear_snapshot()")
    return await pgc.fetchval("SELECT query FROM pg_stat_activity WHERE pid = $1", pid)


def healthy(pg, driver, pid):
    pass


def frozen(pg, driver, pid):
    pg.pause_backends([pid])


def gone(pg, driver, pid):
    os.kill(pid, signal.SIGTERM)  # as pg_terminate_backend ends it


def closed_here(pg, driver, pid):
    driver.terminate()


# (case, what happens after the connection is handed back, idle limit, idle time,
#  the same backend lent again, pinged)
CASES = [
    ("used just now, healthy: lent unchecked", healthy, 60.0, 0.0, True, False),
    ("used just now, frozen: lent unchecked", frozen, 60.0, 0.0, True, False),
    ("used just now, closed on this side: checked, replaced", closed_here, 60.0, 0.0, False, False),
    ("idle past the limit, healthy: pinged, kept", healthy, SHORT_IDLE, 2 * SHORT_IDLE, True, True),
    ("idle past the limit, frozen: pinged, replaced", frozen, SHORT_IDLE, 2 * SHORT_IDLE, False, False),
    ("idle past the limit, server process gone: pinged, replaced", gone, SHORT_IDLE, 2 * SHORT_IDLE, False, False),
    ("limit 0, healthy: pinged at every checkout", healthy, 0.0, 0.0, True, True),
]


@pytest.mark.parametrize("case,fault,idle_limit,idle,same_backend,pinged", CASES, ids=[c[0] for c in CASES])
async def test_checkout_check(pg, pgc, case, fault, idle_limit, idle, same_backend, pinged):
    with pool_settings(size=1, max_overflow=0, ping_timeout=0.3, ping_after_idle=idle_limit):
        try:
            conn, driver, pid = await lent_backend()
            await driver.fetchval(USED)
            await conn.close()
            fault(pg, driver, pid)
            try:
                await asyncio.sleep(idle)
                again, _, again_pid = await lent_backend()
                assert (again_pid == pid) == same_backend, (pid, again_pid)
            finally:
                pg.resume_backends([pid])
            if same_backend:
                assert await last_query(pgc, pid) == (PING if pinged else USED)
            # Whatever was lent answers.
            assert await (await again.get_raw_connection()).driver_connection.fetchval("SELECT 2") == 2
            await again.close()
        finally:
            await database.dispose_engine()
