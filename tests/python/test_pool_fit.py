"""Database pools that fit the server: two uvicorn workers on a PostgreSQL
that allows 16 connections, under a burst of tile requests that all hold
their connection (the tables locked for a while).

Pools sized from the server (DB_POOL_SIZE and DB_MAX_OVERFLOW unset) never
ask for more connections than it allows: requests beyond the pools wait for
a connection at most DB_POOL_TIMEOUT and answer the route's database
failure; none meets "too many clients". The former default of 10 + 20 per
worker is warned about once at start-up, and the same burst does meet
"too many clients".
"""

import asyncio
import os
import sys
import time

import httpx
import pytest

import app_server
import sample_data
import services

pytest.importorskip("kavu.tile_gate")

HOST_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "host")
MAX_CONNECTIONS = 16         # 3 of them reserved: 13 for the app and the test's own sessions
WORKERS = 2
POOL_TIMEOUT = 1.0
LOCK_SECONDS = 3.0
BURST = 30                   # below the rate limit of one address (40 a second)
LGA_TILE = "/gis/lgas/%d/%d/%d.pbf" % sample_data.known_tile(8, "lgas", "small")
TOO_MANY = "too many clients"
MISFIT = "database pools exceed the server's connection limit"


@pytest.fixture(scope="module")
def small_pg():
    with services.PostgresServer(settings={"max_connections": str(MAX_CONNECTIONS)}) as pg:
        sample_data.load(pg.dsn, "small", quiet=True)
        yield pg


def serve(small_pg, log_dir, **pool_env):
    env = dict(os.environ, **small_pg.env(), KAVU_WORKERS=str(WORKERS), DB_POOL_TIMEOUT=str(POOL_TIMEOUT))
    for name in ("DB_POOL_SIZE", "DB_MAX_OVERFLOW"):
        env.pop(name, None)
    env.update(pool_env)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (HOST_DIR, env.get("PYTHONPATH")) if p)
    server = app_server.ServerProcess(
        "uvicorn-pools", [sys.executable, "-m", "uvicorn", "app:app", "--host", "127.0.0.1",
                          "--port", "{PORT}", "--workers", str(WORKERS), "--no-access-log",
                          "--log-level", "info"], env, log_dir)
    server.start().wait_ready(90.0)
    deadline = time.monotonic() + 60
    while log_text(server).count("Application startup complete") < WORKERS:
        assert time.monotonic() < deadline, log_text(server)
        time.sleep(0.1)
    return server


def log_text(server):
    with open(server.log_path, errors="replace") as f:
        return f.read()


async def burst_while_locked(small_pg, port, redis_db):
    """BURST concurrent requests of one uncached tile while its table is locked.

    Returns the answers (status, body) and the most connections the app held at once."""
    import asyncpg

    redis_db.flushall()
    locker = await asyncpg.connect(small_pg.dsn)
    peak = 0
    try:
        tx = locker.transaction()
        await tx.start()
        await locker.execute('LOCK TABLE "GIS"."LGAs" IN ACCESS EXCLUSIVE MODE')
        async with httpx.AsyncClient(base_url="http://127.0.0.1:%d" % port, timeout=60,
                                     limits=httpx.Limits(max_connections=BURST)) as client:
            requests = asyncio.gather(*(client.get(LGA_TILE) for _ in range(BURST)))
            requests = asyncio.ensure_future(requests)
            release_at = time.monotonic() + LOCK_SECONDS
            while time.monotonic() < release_at:
                peak = max(peak, await locker.fetchval(
                    "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'kavu-host'"))
                await locker.execute("SELECT pg_stat_clear_snapshot()")
                await asyncio.sleep(0.05)
            await tx.rollback()
            answers = await asyncio.wait_for(requests, 60)
    finally:
        await locker.close()
    return [(r.status_code, r.content) for r in answers], peak


DOCUMENTED_FAILURES = {(500, b'{"detail":"Database error"}'),         # a pool that timed out
                       (500, b'{"detail":"Internal server error"}'),  # a connection refused
                       (408, b'{"detail":"Tile generation timeout at zoom 8"}')}


def assert_documented(answers, fresh):
    for status, body in answers:
        if status == 200:
            assert body == fresh
        else:
            assert (status, body) in DOCUMENTED_FAILURES, (status, body)


async def test_pools_sized_from_the_server_never_exceed_it(small_pg, redis_db, tmp_path):
    server = serve(small_pg, str(tmp_path))
    try:
        fresh = httpx.get("http://127.0.0.1:%d%s" % (server.port, LGA_TILE), timeout=30).content
        answers, peak = await burst_while_locked(small_pg, server.port, redis_db)
        log = log_text(server)
    finally:
        server.stop()
    assert MISFIT not in log
    assert TOO_MANY not in log
    # Each worker takes its share of the 13 the server allows, halved for frozen slots: 1 + 2.
    assert 1 <= peak <= WORKERS * 3
    assert_documented(answers, fresh)
    assert sum(1 for status, _ in answers if status == 200) >= 1
    # Beyond the pools, requests waited DB_POOL_TIMEOUT and answered their database failure.
    assert (500, b'{"detail":"Database error"}') in answers
    assert (500, b'{"detail":"Internal server error"}') not in answers


async def test_pools_too_large_are_warned_about_once_and_meet_too_many_clients(small_pg, redis_db, tmp_path):
    server = serve(small_pg, str(tmp_path), DB_POOL_SIZE="10", DB_MAX_OVERFLOW="20")
    try:
        fresh = httpx.get("http://127.0.0.1:%d%s" % (server.port, LGA_TILE), timeout=30).content
        answers, _ = await burst_while_locked(small_pg, server.port, redis_db)
        log = log_text(server)
    finally:
        server.stop()
    warnings = [line for line in log.splitlines() if MISFIT in line]
    assert len(warnings) == 1, log
    assert "2 worker(s) x (10 + 20 overflow) = 60 connections" in warnings[0]
    assert "max_connections 16 - 3 reserved" in warnings[0]
    assert_documented(answers, fresh)
    assert TOO_MANY in log  # the fault the fitting pools avoid
