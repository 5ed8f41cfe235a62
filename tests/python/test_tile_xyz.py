"""GET /gis/{layer_name}/{z}/{x}/{y}.pbf end to end: real routing, PostGIS, Redis."""
import asyncio
import logging
import time

import mapbox_vector_tile
import pytest

import sample_data

tile_gate = pytest.importorskip("kavu.tile_gate")

MVT = "application/vnd.mapbox-vector-tile"
LOGGER = "kavu.tile_gate"


def tile_url(layer, z, x, y):
    return "/gis/%s/%d/%d/%d.pbf" % (layer, z, x, y)


def known(layer, z):
    return sample_data.known_tile(z, layer, "small")




# Every test starts with an empty Redis: no entries, no counters.
pytestmark = pytest.mark.usefixtures("redis_server")


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelno == level)]


# ---- answers --------------------------------------------------------------------


async def test_fresh_tile_then_hit_with_headers_and_identical_bytes(client, redis_db):
    z, x, y = known("plots", 16)
    fresh = await client.get(tile_url("plots", z, x, y))
    assert fresh.status_code == 200
    assert fresh.headers["content-type"] == MVT
    # A fresh tile says how long it may be kept, but not where it came from.
    assert fresh.headers["cache-control"] == "public, max-age=1800" and "x-cache" not in fresh.headers
    layers = mapbox_vector_tile.decode(fresh.content)
    assert list(layers) == ["plots"] and layers["plots"]["features"]

    hit = await client.get(tile_url("plots", z, x, y))
    assert hit.status_code == 200
    assert hit.content == fresh.content
    assert hit.headers["content-type"] == MVT
    assert [k for k in hit.headers if k in ("cache-control", "x-cache")] == ["cache-control", "x-cache"]
    assert hit.headers["cache-control"] == "public, max-age=1800"
    assert hit.headers["x-cache"] == "HIT"
    assert hit.headers["etag"] == fresh.headers["etag"]


async def test_a_hosts_own_response_class_is_made_through_its_init_with_the_same_answer(redis_db, monkeypatch):
    # Through the router (the fast lane sends its own messages): the stock class is made
    # without its __init__; a class of the host's own still gets it, and the answer is the same.
    import httpx
    import app as host_app
    import database
    transport = httpx.ASGITransport(app=host_app.create_app(with_plans=False, fast_lane=False))
    async with httpx.AsyncClient(transport=transport, base_url="http://testserver") as client:
        await _answers_through_a_hosts_response_class(client, redis_db, monkeypatch)
    await database.dispose_engine()


async def _answers_through_a_hosts_response_class(client, redis_db, monkeypatch):
    z, x, y = known("plots", 16)
    stock = [await client.get(tile_url("plots", z, x, y)) for _ in range(2)]  # fresh, then a hit
    made = []

    class HostResponse(tile_gate.Response):
        def __init__(self, *args, **kwargs):
            made.append(kwargs.get("status_code"))
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(tile_gate, "Response", HostResponse)
    hit = await client.get(tile_url("plots", z, x, y))
    assert made == [200]
    assert hit.content == stock[1].content
    assert hit.headers.raw == stock[1].headers.raw
    redis_db.flushall()  # a fresh tile again, through the host's class
    fresh = await client.get(tile_url("plots", z, x, y))
    assert made == [200, 200]
    assert fresh.content == stock[0].content and fresh.headers.raw == stock[0].headers.raw


@pytest.mark.parametrize(
    "layer, z, ttl",
    [("lgas", 8, 7200), ("districts", 9, 7200), ("cadzones", 10, 7200),
     ("plots", 12, 1800), ("beacons", 14, 1800), ("plots", 20, 1800)],
)
async def test_cache_entry_key_ttl_and_hit_max_age_follow_the_zoom_band(client, redis_db, layer, z, ttl):
    _, x, y = known(layer, z)
    assert (await client.get(tile_url(layer, z, x, y))).status_code == 200
    key = "mvt_v8:%s:%d:%d:%d" % (layer, z, x, y)
    assert redis_db.keys("mvt_v8:*") == [key.encode()]
    assert ttl - 5 <= redis_db.ttl(key) <= ttl
    hit = await client.get(tile_url(layer, z, x, y))
    assert hit.headers["cache-control"] == "public, max-age=%d" % ttl


async def test_empty_tile_is_204_never_cached_and_queried_again(client, redis_db, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    z, x, y = sample_data.empty_tile(14, "small")
    for _ in range(2):
        r = await client.get(tile_url("plots", z, x, y))
        assert r.status_code == 204 and r.content == b""
    assert redis_db.keys("mvt_v8:*") == []
    empty_line = "Empty tile generated for plots/%d/%d/%d - bbox: {" % (z, x, y)
    empties = [m for m in messages(caplog) if m.startswith(empty_line)]
    assert len(empties) == 2  # the second request went to the database again
    assert "'minx': " in empties[0]


@pytest.mark.parametrize(
    "path, status, detail",
    [
        ("/gis/parcels/16/1/1.pbf", 404, "Layer 'parcels' not found"),
        ("/gis/parcels/0/-1/9.pbf", 404, "Layer 'parcels' not found"),  # layer before coordinates
        ("/gis/plots/0/0/0.pbf", 400, "Invalid tile coordinates: z=0, x=0, y=0"),
        ("/gis/plots/21/5/5.pbf", 400, "Invalid tile coordinates: z=21, x=5, y=5"),
        ("/gis/plots/3/8/0.pbf", 400, "Invalid tile coordinates: z=3, x=8, y=0"),
        ("/gis/plots/3/0/-1.pbf", 400, "Invalid tile coordinates: z=3, x=0, y=-1"),
    ],
)
async def test_refusals(client, path, status, detail):
    r = await client.get(path)
    assert r.status_code == status
    assert r.json() == {"detail": detail}


async def test_non_integer_path_parameters_are_rejected_by_request_validation(client):
    r = await client.get("/gis/plots/ten/1/1.pbf")
    assert r.status_code == 422


@pytest.mark.parametrize(
    "layer, z, suggestion",
    [
        ("plots", 7, None),
        ("plots", 5, "Try these layers at zoom 5: ['cadzones', 'districts', 'lgas']"),
        ("beacons", 3, "Try these layers at zoom 3: ['districts', 'lgas']"),
        ("lgas", 1, None),
    ],
)
async def test_layer_below_its_minimum_zoom_is_an_empty_204(client, redis_db, caplog, layer, z, suggestion):
    caplog.set_level(logging.INFO, logger=LOGGER)
    r = await client.get(tile_url(layer, z, 0, 0))
    assert r.status_code == 204 and r.content == b""
    info = messages(caplog, logging.INFO)
    assert "Layer %s not available at zoom %d: Layer %s not available at zoom level %d" % (layer, z, layer, z) in info
    tries = [m for m in info if m.startswith("Try these layers")]
    assert tries == ([suggestion] if suggestion else [])
    assert redis_db.keys("mvt_v8:*") == []


# ---- rate limit -------------------------------------------------------------------


async def test_forty_first_request_in_a_second_is_refused_and_served_after_the_window(client_for, redis_db):
    c = client_for(("10.1.1.1", 4000))
    z, x, y = sample_data.empty_tile(14, "small")
    # make sure the counter's window starts now, not mid-second
    codes = [(await c.get(tile_url("plots", z, x, y))).status_code for _ in range(41)]
    assert codes[:40] == [204] * 40
    assert codes[40] == 429
    r = await c.get(tile_url("nolayer", z, x, y))  # throttled before the layer check
    assert r.status_code == 429
    assert r.json() == {"detail": "Too many map requests. Please slow down panning."}
    assert 0 < redis_db.pttl("rate_limit:gis:10.1.1.1") <= 1000
    await asyncio.sleep(1.1)
    assert (await c.get(tile_url("plots", z, x, y))).status_code == 204
    # another address has its own counter
    assert (await client_for(("10.1.1.2", 4000)).get(tile_url("plots", z, x, y))).status_code == 204


async def test_request_without_client_address_counts_as_unknown(client_for, redis_db):
    c = client_for(None)
    z, x, y = sample_data.empty_tile(14, "small")
    assert (await c.get(tile_url("plots", z, x, y))).status_code == 204
    assert redis_db.get("rate_limit:gis:unknown") == b"1"


async def test_a_counter_that_lost_its_expiry_does_not_throttle_for_good(client_for, redis_db):
    # The state a lost EXPIRE leaves behind: a counter over the limit, without a TTL.
    redis_db.set("rate_limit:gis:10.2.2.2", 500)
    assert redis_db.ttl("rate_limit:gis:10.2.2.2") == -1
    c = client_for(("10.2.2.2", 4000))
    z, x, y = sample_data.empty_tile(14, "small")
    assert (await c.get(tile_url("plots", z, x, y))).status_code == 429
    assert 0 < redis_db.pttl("rate_limit:gis:10.2.2.2") <= 1000
    await asyncio.sleep(1.1)
    assert (await c.get(tile_url("plots", z, x, y))).status_code == 204


async def test_first_count_and_its_expiry_are_set_together(client_for, redis_db):
    # Even if the script cache of the server was flushed (a restart), the
    # first count of a window carries its expiry.
    redis_db.script_flush()
    c = client_for(("10.3.3.3", 4000))
    z, x, y = sample_data.empty_tile(14, "small")
    assert (await c.get(tile_url("plots", z, x, y))).status_code == 204
    assert redis_db.get("rate_limit:gis:10.3.3.3") == b"1"
    assert 0 < redis_db.pttl("rate_limit:gis:10.3.3.3") <= 1000


def test_two_app_processes_sharing_one_redis_share_the_count(run_python, redis_server):
    import threading

    code = """
        import asyncio, httpx, time
        import app
        async def main():
            t = httpx.ASGITransport(app=app.create_app(), client=("10.4.4.4", 1))
            async with httpx.AsyncClient(transport=t, base_url="http://testserver") as c:
                await c.get("/gis/layers-warm-up")  # imports and connections before the start
                time.sleep(max(0.0, %r - time.time()))
                codes = [(await c.get("/gis/plots/0/0/0.pbf")).status_code for _ in range(%d)]
            print(",".join(map(str, codes)))
        asyncio.run(main())
    """
    start_at = time.time() + 8.0  # both processes fire inside the same second
    outputs = {}

    def run(name, n):
        outputs[name] = run_python(code % (start_at, n), check=True).stdout.strip().splitlines()[-1].split(",")

    threads = [threading.Thread(target=run, args=("a", 25)), threading.Thread(target=run, args=("b", 20))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    codes = outputs["a"] + outputs["b"]
    assert sorted(set(codes)) == ["400", "429"]
    assert codes.count("400") == 40 and codes.count("429") == 5, outputs


# ---- degraded infrastructure ----------------------------------------------------------


async def test_with_redis_stopped_tiles_come_from_the_database_with_the_first_failure_logged(
        client, redis_server, caplog):
    """The first step that fails is logged, and that Redis does not answer;
    the rest of the request, and the next request, skip Redis silently."""
    caplog.set_level(logging.INFO, logger=LOGGER)
    redis_server.stop()
    for z, x, y in (known("plots", 16), known("plots", 15)):
        r = await client.get(tile_url("plots", z, x, y))
        assert r.status_code == 200 and r.headers["content-type"] == MVT
        assert mapbox_vector_tile.decode(r.content)["plots"]["features"]
    warnings = messages(caplog, logging.WARNING)
    assert len(warnings) == 2, warnings
    assert warnings[0].startswith("Rate limit check failed: Error ")
    assert warnings[1].startswith("Redis does not answer: ")


# A statement past its zoom's bound (408 after rollback and close): the
# "table lock" rows of test_faults_database.py.


async def test_database_failure_answers_500(client, pg, redis_server, caplog):
    import asyncpg

    caplog.set_level(logging.INFO, logger=LOGGER)
    admin = await asyncpg.connect(pg.dsn)
    try:
        await admin.execute('ALTER TABLE "GIS"."Districts" RENAME COLUMN "name" TO "name_gone"')
        z, x, y = known("districts", 9)
        r = await client.get(tile_url("districts", z, x, y))
    finally:
        await admin.execute('ALTER TABLE "GIS"."Districts" RENAME COLUMN "name_gone" TO "name"')
        await admin.close()
    assert r.status_code == 500
    assert r.json() == {"detail": "Database error"}
    errors = messages(caplog, logging.ERROR)
    assert len(errors) == 1 and errors[0].startswith("Database error for tile districts/%d/%d/%d: " % (z, x, y))


# ---- concurrency ------------------------------------------------------------------------


async def test_concurrent_mixed_hits_and_misses_match_serial_bytes_and_close_every_session(client_for, redis_db,
                                                                                          caplog):
    import database

    caplog.set_level(logging.WARNING, logger=LOGGER)
    tiles = [("plots", *known("plots", 16)), ("plots", *known("plots", 14)), ("beacons", *known("beacons", 16)),
             ("cadzones", *known("cadzones", 10)), ("lgas", *known("lgas", 8))]
    serial = {}
    c = client_for(("10.5.5.5", 1))
    for t in tiles:
        r = await c.get(tile_url(*t))
        assert r.status_code == 200
        serial[t] = r.content
    # drop half of them from the cache: the burst mixes hits and misses
    for layer, z, x, y in tiles[::2]:
        redis_db.delete("mvt_v8:%s:%d:%d:%d" % (layer, z, x, y))

    requests = [tiles[i % len(tiles)] for i in range(200)]
    clients = [client_for(("10.6.%d.%d" % (i // 40, i % 40), 1)) for i in range(10)]

    # 32 in flight at a time: enough to interleave hits, misses and counts on
    # one loop, few enough that no round trip waits behind the whole burst's
    # Python work on a loaded machine (which would rightly trip the 1 s bound)
    in_flight = asyncio.Semaphore(32)

    async def one(i, t):
        async with in_flight:
            return t, await clients[i % 10].get(tile_url(*t))

    results = await asyncio.gather(*(one(i, t) for i, t in enumerate(requests)))
    for t, r in results:
        assert r.status_code == 200, (t, r.status_code, r.text)
        assert r.content == serial[t]
    assert database.pool_checked_out() == 0
    # the cache and the rate limit really took part: none of them degraded
    assert messages(caplog, logging.WARNING) == []
