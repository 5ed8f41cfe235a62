"""Redis faults on the tile route: every Redis round trip of a request is
bounded, and a command cut off by its bound leaves nothing behind."""
import asyncio
import logging
import time

import pytest

import sample_data

tile_gate = pytest.importorskip("kavu.tile_gate")

LOGGER = "kavu.tile_gate"
SLACK = 3.0  # seconds for the database and a loaded machine, beyond the Redis bounds

XYZ_URL = "/gis/plots/%d/%d/%d.pbf" % sample_data.known_tile(16, "plots", "small")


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
