"""The generation fence: a miss that read the database before an edit never
stores its tile after the edit's invalidation answered, and a write cut off
by its time-out does not land when a paused Redis resumes.

The race is provoked on purpose: the plots layer's record is pointed at a
view of its table that sleeps once, after the statement has taken its
snapshot, so every miss reads the pre-edit rows and writes well after the
edit and its invalidation (the catalogue is the host's to edit)."""
import asyncio
import logging
import time

import pytest

import sample_data

tile_gate = pytest.importorskip("kavu.tile_gate")

PLOT_NO = sample_data.known_plot_numbers()[1]
PLOT = sample_data.plot_facts(PLOT_NO)
HOLD_SECONDS = 0.6  # how long each miss's statement sleeps
ZOOMS = (12, 14, 15, 16, 17, 18, 19, 20)


def slow_table(seconds):
    """The plots table behind a statement that sleeps once (an InitPlan) after its snapshot."""
    return ('(SELECT * FROM "GIS"."PLOT" WHERE (SELECT pg_sleep(%s)::text) IS NOT NULL) AS "PLOT"' % seconds)


class PlotEdits(object):
    """The known plot's file number, edited and committed on a connection of its own."""

    def __init__(self, conn):
        self.conn = conn

    async def set_file_no(self, text):
        await self.conn.execute('UPDATE "GIS"."PLOT" SET "file_no" = $1 WHERE "PLOT_NO" = $2', text, PLOT_NO)

    async def misses_held(self, n, within=10.0):
        """Waits until n statements sleep in the held view (executing: their snapshot is taken)."""
        deadline = time.monotonic() + within
        while time.monotonic() < deadline:
            held = await self.conn.fetchval(
                "SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'PgSleep'")
            if held >= n:
                return
            await asyncio.sleep(0.01)
        raise AssertionError("the misses did not reach their statements")


@pytest.fixture
async def plot_edits(pg):
    import asyncpg

    conn = await asyncpg.connect(pg.dsn)
    original = await conn.fetchval('SELECT "file_no" FROM "GIS"."PLOT" WHERE "PLOT_NO" = $1', PLOT_NO)
    edits = PlotEdits(conn)
    yield edits
    await edits.set_file_no(original)
    await conn.close()


def tile_urls():
    return ["/gis/plots/%d/%d/%d.pbf" % sample_data.known_tile(z, "plots") for z in ZOOMS]


def cache_key(url):
    z, x, y = url[len("/gis/plots/"):-len(".pbf")].split("/")
    return "mvt_v8:plots:%s:%s:%s" % (z, x, y)


async def timed_get(client, url):
    r = await client.get(url)
    return r, time.monotonic()


@pytest.mark.parametrize("invalidation", ["area", "layer"])
async def test_no_pre_edit_tile_is_cached_after_the_invalidation_answered(
        client, redis_db, monkeypatch, plot_edits, invalidation):
    box = PLOT["bbox_3857"]
    area = "?minx=%r&miny=%r&maxx=%r&maxy=%r&srid=3857" % box if invalidation == "area" else ""
    raced = 0
    for round_no in range(3):
        before, after = "FENCE-%d-BEFORE" % round_no, "FENCE-%d-AFTER" % round_no
        await plot_edits.set_file_no(before)
        assert (await client.post("/gis/cache/invalidate/plots")).status_code == 200
        monkeypatch.setitem(tile_gate.LAYER_CONFIG["plots"], "table", slow_table(HOLD_SECONDS))
        misses = [asyncio.ensure_future(timed_get(client, url)) for url in tile_urls()]
        await plot_edits.misses_held(len(misses))  # each has read the generation and the old rows' snapshot

        await plot_edits.set_file_no(after)
        monkeypatch.setitem(tile_gate.LAYER_CONFIG["plots"], "table", '"GIS"."PLOT"')
        answered = await client.post("/gis/cache/invalidate/plots" + area)
        invalidated_at = time.monotonic()
        assert answered.status_code == 200, answered.text

        for r, done_at in await asyncio.gather(*misses):
            assert r.status_code == 200
            # The race happened: the miss drew the old rows and wrote after the invalidation.
            if before.encode() in r.content and done_at > invalidated_at:
                raced += 1
        for url in tile_urls():
            stored = redis_db.get(cache_key(url))
            assert stored is None or before.encode() not in stored, url
            r = await client.get(url)
            assert after.encode() in r.content and before.encode() not in r.content, url
    assert raced == 3 * len(ZOOMS)  # every miss drew the old rows and finished after the invalidation


def fenced_requests():
    """(url, the key its plots entry is stored under) of each kind of fenced write."""
    z, x, y = sample_data.known_tile(17, "plots")
    x0, y0, x1, y1 = PLOT["bbox_3857"]
    lon0, lat0 = sample_data.mercator_to_lonlat(x0, y0)
    lon1, lat1 = sample_data.mercator_to_lonlat(x1, y1)
    return {
        "xyz": ("/gis/plots/%d/%d/%d.pbf" % (z, x, y), "mvt_v8:plots:%d:%d:%d" % (z, x, y)),
        "composite": ("/gis/plots,beacons/%d/%d/%d.pbf" % (z, x, y), "mvt_v8:plots:%d:%d:%d" % (z, x, y)),
        "bbox 3857": ("/gis/plots/bbox/?minx=%r&miny=%r&maxx=%r&maxy=%r&srid=3857" % (x0, y0, x1, y1),
                      "mvt_v8:bbox:plots:*"),
        "bbox 4326": ("/gis/plots/bbox/?minx=%r&miny=%r&maxx=%r&maxy=%r" % (lon0, lat0, lon1, lat1),
                      "mvt_v8:bbox:plots:*"),
    }


@pytest.mark.parametrize("kind", list(fenced_requests()))
async def test_a_bump_between_read_and_write_refuses_the_write_and_logs_nothing(
        client, redis_db, monkeypatch, caplog, plot_edits, kind):
    url, key = fenced_requests()[kind]
    monkeypatch.setitem(tile_gate.LAYER_CONFIG["plots"], "table", slow_table(HOLD_SECONDS))
    miss = asyncio.ensure_future(client.get(url))
    await plot_edits.misses_held(1)
    redis_db.incr("generation:mvt_v8:plots")  # as any invalidation of the layer does first
    with caplog.at_level(logging.DEBUG, logger="kavu.tile_gate"):
        r = await miss
    assert r.status_code == 200 and r.content
    assert redis_db.keys(key) == []
    assert not [rec for rec in caplog.records if rec.levelno >= logging.WARNING and rec.name == "kavu.tile_gate"]
    if kind == "composite":  # the other layer's generation did not move: its tile is stored
        assert redis_db.keys("mvt_v8:beacons:*")
    # Unchanged generation: the next miss stores.
    monkeypatch.setitem(tile_gate.LAYER_CONFIG["plots"], "table", '"GIS"."PLOT"')
    again = await client.get(url)
    assert again.status_code == 200 and again.headers.get("x-cache") in (None, "MISS")
    [stored] = redis_db.keys(key)
    assert redis_db.ttl(stored) > 1700


@pytest.mark.parametrize("how", ["frozen", "client pause"])
async def test_a_write_cut_off_while_redis_is_paused_does_not_land_when_it_resumes(
        client, redis_server, redis_db, monkeypatch, caplog, plot_edits, how):
    url = tile_urls()[4]
    monkeypatch.setitem(tile_gate.LAYER_CONFIG["plots"], "table", slow_table(HOLD_SECONDS))
    miss = asyncio.ensure_future(client.get(url))
    await plot_edits.misses_held(1)  # read made; the statement runs
    if how == "frozen":
        redis_server.pause()
    else:
        redis_db.execute_command("CLIENT", "PAUSE", 10000, "WRITE")
    try:
        with caplog.at_level(logging.WARNING, logger="kavu.tile_gate"):
            r = await miss  # its write waits out the tile cache bound (1 s) and is dropped
    finally:
        if how == "frozen":
            redis_server.resume()
        else:
            redis_db.execute_command("CLIENT", "UNPAUSE")
    assert r.status_code == 200 and r.content
    assert "Cache set failed for %s: " % cache_key(url)[len("mvt_v8:"):] in [rec.getMessage() for rec in caplog.records]
    await asyncio.sleep(0.3)  # Redis works through what it was sent meanwhile
    assert redis_db.get(cache_key(url)) is None


async def test_the_generation_counters_live_outside_the_namespace_and_never_expire(redis_db):
    redis_db.set("mvt_v8:plots:16:1:1", b"x")
    assert await tile_gate._invalidate_all_cache_task() == 1  # the counters are neither matched nor counted
    layers = list(tile_gate.LAYER_CONFIG)
    assert [redis_db.get("generation:mvt_v8:%s" % name) for name in layers] == [b"1"] * len(layers)
    assert {redis_db.ttl("generation:mvt_v8:%s" % name) for name in layers} == {-1}


@pytest.mark.parametrize(
    "pattern, bumped",
    [("plots:18:*", ["plots"]), ("bbox:beacons:*", ["beacons"]), ("centroid:lgas", ["lgas"]),
     ("*:16:*", ["plots", "beacons", "cadzones", "districts", "lgas"]),
     ("plots*", ["plots", "beacons", "cadzones", "districts", "lgas"])],
)
async def test_a_pattern_bumps_the_layer_it_names_else_every_layer(redis_db, pattern, bumped):
    await tile_gate._invalidate_cache_by_pattern_task(pattern)
    assert sorted(k.decode() for k in redis_db.keys("generation:*")) == sorted("generation:mvt_v8:" + n
                                                                               for n in bumped)



async def test_a_hosts_own_safe_cache_set_still_gets_the_write(client, redis_db, monkeypatch):
    written = []

    async def host_set(key, value, ttl):
        written.append((key, ttl))

    monkeypatch.setattr(tile_gate, "safe_cache_set", host_set)
    url, key = fenced_requests()["xyz"]
    assert (await client.get(url)).status_code == 200
    assert written == [(key[len("mvt_v8:"):], 1800)]
    assert redis_db.get(key) is None
