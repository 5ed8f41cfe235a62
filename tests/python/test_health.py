"""GET /gis/health/ and the readiness check GET /gis/ready/ over the app's
routing, with the real Redis up, stopped, frozen and busy (the database's
faults: test_faults_database.py)."""
import asyncio
import json
import logging
import time

import pytest

tile_gate = pytest.importorskip("kavu.tile_gate")

LOGGER = "kavu.tile_gate"
# Far above the probe's own bound of 2 seconds: only a guard against hanging.
HANG_GUARD = 15


def body(healthy, database_healthy=True, status="healthy"):
    return [
        ("status", status),
        ("cache_status", "healthy" if healthy else "unhealthy"),
        ("available_layers", ["plots", "beacons", "cadzones", "districts", "lgas"]),
        ("zoom_support", "1-20 with layer-specific minimums"),
        ("database_status", "healthy" if database_healthy else "unhealthy"),
    ]


def pairs(response):
    """The JSON body as (key, value) pairs in the order sent."""
    return json.loads(response.text, object_pairs_hook=list)



def others():
    return asyncio.all_tasks() - {asyncio.current_task()}


async def wait_for_probe(exclude=()):
    """Until a task besides this one (and `exclude`) is running: the probe."""
    async def poll():
        while not others() - set(exclude):
            await asyncio.sleep(0.01)
    await asyncio.wait_for(poll(), timeout=HANG_GUARD)


def make_busy(redis_server):
    redis_server.debug_sleep(4)
    for _ in range(50):  # until DEBUG SLEEP has begun
        if not redis_server.ping(timeout=0.2):
            return
    raise AssertionError("DEBUG SLEEP did not make the server busy")


@pytest.mark.parametrize("key_present", [False, True])
async def test_with_redis_up_the_cache_is_healthy(client, redis_server, caplog, key_present):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    if key_present:
        redis_server.command("SET", "mvt_v8:health_check", "anything")

    r = await client.get("/gis/health/")

    assert r.status_code == 200
    assert r.headers["content-type"] == "application/json"
    assert pairs(r) == body(healthy=True)
    assert [rec for rec in caplog.records if rec.name == LOGGER] == []


@pytest.mark.parametrize("fault", ["stopped", "frozen", "busy"])
async def test_with_redis_failing_the_answer_still_comes_and_says_unhealthy(client, redis_server, caplog, fault):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    if fault == "stopped":
        redis_server.stop()
    elif fault == "frozen":
        redis_server.pause()  # connections accepted, nothing answered
    else:
        make_busy(redis_server)

    r = await asyncio.wait_for(client.get("/gis/health/"), timeout=HANG_GUARD)

    assert r.status_code == 200
    assert pairs(r) == body(healthy=False)
    assert others() == set()  # no probe outlives the answer
    assert [rec for rec in caplog.records if rec.name == LOGGER] == []


@pytest.mark.parametrize("through_app", [False, True])
async def test_cancelling_the_handler_propagates_and_stops_the_probe(client, redis_server, through_app):
    redis_server.pause()
    if through_app:
        request = asyncio.ensure_future(client.get("/gis/health/"))
    else:
        request = asyncio.ensure_future(tile_gate.health_check())
    await wait_for_probe(exclude=[request])

    request.cancel()

    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(request, timeout=HANG_GUARD)
    await asyncio.sleep(0)
    assert others() == set()


class _ReadCancelledOnItsOwn(object):
    """A cache whose read is cancelled by something other than the handler
    (not producible with a real Redis)."""

    namespace = "mvt_v8"

    def get(self, key):
        read = asyncio.get_event_loop().create_future()
        read.cancel()
        return read


async def test_a_probe_cancelled_on_its_own_counts_as_a_failed_probe(monkeypatch):
    monkeypatch.setattr(tile_gate, "cache", _ReadCancelledOnItsOwn())

    response = await asyncio.wait_for(tile_gate.health_check(), timeout=HANG_GUARD)

    assert response.status_code == 200
    assert json.loads(bytes(response.body), object_pairs_hook=list) == body(healthy=False)


def test_route_and_its_description(host_app):
    operations = host_app.openapi()["paths"]["/gis/health/"]
    assert list(operations) == ["get"]
    assert operations["get"]["tags"] == ["GIS Tiles"]
    assert operations["get"]["description"] == "Health check endpoint for monitoring."
    assert "parameters" not in operations["get"]


# ---- readiness -----------------------------------------------------------------------


async def test_ready_with_everything_up_answers_200_with_the_health_record(client, redis_server):
    r = await client.get("/gis/ready/")
    assert r.status_code == 200
    assert r.headers["content-type"] == "application/json"
    assert pairs(r) == body(healthy=True)
    assert (await client.head("/gis/ready/")).status_code == 200


@pytest.mark.parametrize("fault", ["stopped", "frozen"])
async def test_ready_with_redis_failing_answers_503_within_the_probe_bound(client, redis_server, fault):
    if fault == "stopped":
        redis_server.stop()
    else:
        redis_server.pause()
    started = time.monotonic()
    r = await asyncio.wait_for(client.get("/gis/ready/"), timeout=HANG_GUARD)
    waited = time.monotonic() - started
    assert r.status_code == 503
    assert pairs(r) == body(healthy=False, status="unhealthy")
    assert waited < 2.0 + 1.0
    assert (await asyncio.wait_for(client.head("/gis/ready/"), timeout=HANG_GUARD)).status_code == 503
    health = await asyncio.wait_for(client.get("/gis/health/"), timeout=HANG_GUARD)
    assert health.status_code == 200 and pairs(health) == body(healthy=False)  # health as it was
    assert others() == set()


def test_ready_route_documents_both_answers(host_app):
    operations = host_app.openapi()["paths"]["/gis/ready/"]
    assert list(operations) == ["get"]  # the HEAD stays out, as the tile routes' do
    op = operations["get"]
    assert op["tags"] == ["GIS Tiles"]
    assert sorted(op["responses"]) == ["200", "503"]
    assert "parameters" not in op
