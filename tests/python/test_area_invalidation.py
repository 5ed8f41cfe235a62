"""Invalidation by area: POST /gis/cache/invalidate/{layer}?minx=..&srid=..
drops exactly the entries of the layer that the box can affect, over the
app's routing, against the real Redis (and the real tiles of PostGIS)."""
import math

import pytest

import sample_data
from helpers.utils import xyz_to_bbox_web_mercator

tile_gate = pytest.importorskip("kavu.tile_gate")

TILE = b"\x1a\x05plots"
ADMIN = "s3cret-token"
PLOT = sample_data.plot_facts(sample_data.known_plot_numbers()[1])
PLOT_BOX = PLOT["bbox_3857"]  # about 24 x 31 m
HALF_WORLD = math.pi * 6378137.0


def tile_of(x, y, z):
    size = 2 * HALF_WORLD / (1 << z)
    return int((x + HALF_WORLD) // size), int((HALF_WORLD - y) // size)


def meets(tile, box):
    """The tile's envelope widened by its statement's buffer meets the box."""
    z, x, y = tile
    env = xyz_to_bbox_web_mercator(z, x, y)
    margin = (env["maxx"] - env["minx"]) * tile_gate.get_zoom_config(z, "plots")["buffer"] / 4096
    return (env["minx"] - margin <= box[2] and env["maxx"] + margin >= box[0]
            and env["miny"] - margin <= box[3] and env["maxy"] + margin >= box[1])


def tiles_around(box, zooms, ring=2):
    """Every tile within `ring` tiles of the box's corner tiles, at each zoom."""
    tiles = set()
    for z in zooms:
        x0, y1 = tile_of(box[0], box[1], z)
        x1, y0 = tile_of(box[2], box[3], z)
        for x in range(x0 - ring, x1 + ring + 1):
            for y in range(y0 - ring, y1 + ring + 1):
                tiles.add((z, x, y))
    return sorted(tiles)


def key(layer, tile):
    return "mvt_v8:%s:%d:%d:%d" % ((layer,) + tile)


def bbox_key(layer, box, simplified=""):
    return "mvt_v8:bbox:%s:%.0f:%.0f:%.0f:%.0f:5000:True%s" % ((layer,) + tuple(box) + (simplified,))


def stored(r):
    return {k.decode() for k in r.keys("mvt_v8:*")}


def to_lonlat(x, y):
    return (math.degrees(x / 6378137.0), math.degrees(2 * math.atan(math.exp(y / 6378137.0)) - math.pi / 2))


def area_query(box, srid=3857):
    if srid == 4326:
        box = to_lonlat(box[0], box[1]) + to_lonlat(box[2], box[3])
    return "minx=%r&miny=%r&maxx=%r&maxy=%r&srid=%d" % (tuple(box) + (srid,))


@pytest.mark.parametrize("srid", [3857, 4326])
async def test_an_area_drops_exactly_the_entries_it_affects(client, redis_db, srid):
    # A change the size of the plot; the tiles and entries around it, the
    # same tiles of another layer, the layer's centroid and TileJSON.
    tiles = tiles_around(PLOT_BOX, range(8, 21))
    near = (PLOT_BOX[0] - 5, PLOT_BOX[1] - 5, PLOT_BOX[2] + 5, PLOT_BOX[3] + 5)
    far = (PLOT_BOX[0] + 5000, PLOT_BOX[1], PLOT_BOX[2] + 6000, PLOT_BOX[3] + 1000)
    # Beyond the margin (0.78 + 0.5 m) however the key's whole metres round the box.
    just_beyond = (PLOT_BOX[2] + 2.5, PLOT_BOX[1], PLOT_BOX[2] + 102.5, PLOT_BOX[3])
    affected = {key("plots", t) for t in tiles if meets(t, PLOT_BOX)}
    # The composite's capped share of the layer, kept beside its own tile where the composite caps it.
    affected |= {key("plots", t) + ":composite" for t in tiles
                 if meets(t, PLOT_BOX) and tile_gate.COMPOSITE_SHARES["plots"][0][0] >= t[0]}
    affected |= {bbox_key("plots", near), bbox_key("plots", near, ":simplified"),
                 "mvt_v8:centroid:plots", "mvt_v8:plots:tilejson"}
    untouched = {key("plots", t) for t in tiles if not meets(t, PLOT_BOX)}
    untouched |= {key("beacons", t) for t in tiles} | {bbox_key("plots", far), bbox_key("plots", just_beyond),
                                                        bbox_key("beacons", near), "mvt_v8:centroid:beacons"}
    assert len(affected) > 20 and len(untouched) > 300
    for k in affected | untouched:
        redis_db.set(k, TILE, ex=600)

    r = await client.post("/gis/cache/invalidate/plots?" + area_query(PLOT_BOX, srid))

    assert r.status_code == 200, r.text
    assert r.json() == {
        "status": "success",
        "message": "Cache for layer 'plots' invalidated successfully. %d keys deleted." % len(affected),
        "data": {"layer": "plots", "deleted_count": len(affected)},
    }
    assert stored(redis_db) == untouched
    assert redis_db.get("generation:mvt_v8:plots") == b"1"


async def test_a_zoom_with_more_tiles_than_the_bound_is_dropped_whole(client, redis_db):
    # 30 km square: some 600 000 tiles at z20, 150 000 at z19, 40 000 at z18,
    # 9 000 at z17 (over the 4096 default), 2 300 at z16.
    x, y = PLOT["center_3857"]
    district = (x - 15000, y - 15000, x + 15000, y + 15000)
    outside = (x + 40000, y + 40000)
    whole = {"mvt_v8:plots:%d:%d:%d" % ((z,) + tile_of(outside[0], outside[1], z)) for z in (17, 18, 19, 20)}
    kept = {"mvt_v8:plots:%d:%d:%d" % ((z,) + tile_of(outside[0], outside[1], z)) for z in (12, 16)}
    inside = {"mvt_v8:plots:%d:%d:%d" % ((z,) + tile_of(x, y, z)) for z in (8, 12, 16, 20)}
    for k in whole | kept | inside | {"mvt_v8:beacons:20:1:1"}:
        redis_db.set(k, TILE, ex=600)

    r = await client.post("/gis/cache/invalidate/plots?" + area_query(district))

    assert r.status_code == 200, r.text
    assert r.json()["data"]["deleted_count"] == len(whole | inside)
    assert stored(redis_db) == kept | {"mvt_v8:beacons:20:1:1"}


async def test_the_area_invalidation_drops_real_tiles_the_next_request_makes_afresh(client, redis_db):
    z, x, y = sample_data.known_tile(17, "plots")
    url = "/gis/plots/%d/%d/%d.pbf" % (z, x, y)
    away = sample_data.known_tile(12, "lgas")
    away_url = "/gis/lgas/%d/%d/%d.pbf" % away
    for u in (url, away_url):
        assert (await client.get(u)).status_code == 200
        assert (await client.get(u)).headers.get("x-cache") == "HIT"

    r = await client.post("/gis/cache/invalidate/plots?" + area_query(PLOT_BOX))

    assert r.status_code == 200 and r.json()["data"]["deleted_count"] >= 1
    again = await client.get(url)
    assert again.status_code == 200 and again.headers.get("x-cache") is None
    assert (await client.get(away_url)).headers.get("x-cache") == "HIT"


@pytest.mark.parametrize(
    "layer, query, detail",
    [
        ("plots", "minx=1&miny=2&maxx=3", "An area needs all of minx, miny, maxx and maxy (or none of them)"),
        ("plots", "maxy=3", "An area needs all of minx, miny, maxx and maxy (or none of them)"),
        ("plots", "minx=1&miny=2&maxx=3&maxy=4&srid=2100",
         "Only SRID 4326 (WGS84) and 3857 (Web Mercator) are supported"),
        ("plots", "minx=181&miny=2&maxx=3&maxy=4", "Invalid longitude values"),
        ("plots", "minx=1&miny=2&maxx=3&maxy=-90.5", "Invalid latitude values"),
        ("plots", "minx=nan&miny=2&maxx=3&maxy=4&srid=3857", "Area coordinates must be finite numbers"),
        ("plots", "minx=1&miny=inf&maxx=3&maxy=4", "Area coordinates must be finite numbers"),
        ("all", "minx=1&miny=2&maxx=3&maxy=4", "An area invalidates one layer: 'all' takes none"),
    ],
)
async def test_a_bad_area_is_refused_with_400_and_touches_nothing(client, redis_db, layer, query, detail):
    redis_db.set("mvt_v8:plots:16:1:1", TILE)

    r = await client.post("/gis/cache/invalidate/%s?%s" % (layer, query))

    assert (r.status_code, r.json()) == (400, {"detail": detail})
    assert stored(redis_db) == {"mvt_v8:plots:16:1:1"}
    assert redis_db.get("generation:mvt_v8:plots") is None


async def test_an_unknown_layer_with_an_area_is_404_and_a_text_coordinate_422(client, redis_db):
    r = await client.post("/gis/cache/invalidate/roads?minx=1&miny=2&maxx=3&maxy=4")
    assert r.status_code == 404
    assert r.json()["detail"].startswith("Layer 'roads' not found. Valid layers: ")
    assert (await client.post("/gis/cache/invalidate/plots?minx=west&miny=2&maxx=3&maxy=4")).status_code == 422


@pytest.mark.parametrize("authorization, status", [(None, 401), ("Bearer wrong", 401), ("Bearer " + ADMIN, 200)])
async def test_the_area_form_is_behind_the_admin_token(client, redis_db, monkeypatch, authorization, status):
    monkeypatch.setenv("TILE_ADMIN_TOKEN", ADMIN)
    inside = key("plots", (20,) + tile_of(*PLOT["center_3857"], 20))
    redis_db.set(inside, TILE)
    headers = {} if authorization is None else {"Authorization": authorization}

    r = await client.post("/gis/cache/invalidate/plots?" + area_query(PLOT_BOX), headers=headers)

    assert r.status_code == status, r.text
    assert stored(redis_db) == (set() if status == 200 else {inside})


async def test_with_redis_stopped_the_area_form_answers_503(client, redis_server):
    redis_server.stop()
    r = await client.post("/gis/cache/invalidate/plots?" + area_query(PLOT_BOX))
    assert (r.status_code, r.json()) == (503, {"detail": "Cache invalidation failed: the cache server is unavailable"})


@pytest.mark.subprocess
@pytest.mark.parametrize("setting, bound, warned", [("1", 1, False), ("none", 4096, True)])
def test_the_tile_bound_is_a_setting(run_python, redis_server, setting, bound, warned):
    # A bound of 1 drops every zoom whole where the plot's box meets two
    # tiles or more; a setting that is no number keeps the default (and says so).
    met = {z: len([t for t in tiles_around(PLOT_BOX, [z]) if meets(t, PLOT_BOX)]) for z in range(8, 21)}
    whole_zooms = [z for z, n in met.items() if n > bound]
    assert setting == "none" or whole_zooms
    proc = run_python("""
        import asyncio, json, httpx, redis
        from fastapi import FastAPI
        from kavu import tile_gate

        app = FastAPI()
        app.include_router(tile_gate.tileGate)
        r = redis.Redis(host=%r, port=%d)
        far = {z: "mvt_v8:plots:%%d:1:1" %% z for z in range(8, 21)}  # far from the box
        for k in far.values():
            r.set(k, b"x")

        async def main():
            async with httpx.AsyncClient(transport=httpx.ASGITransport(app=app), base_url="http://t") as c:
                answer = await c.post("/gis/cache/invalidate/plots?minx=%r&miny=%r&maxx=%r&maxy=%r&srid=3857")
            assert answer.status_code == 200, answer.text
            print(json.dumps([z for z, k in far.items() if not r.exists(k)]))

        asyncio.run(main())
    """ % ((redis_server.host, redis_server.port) + tuple(PLOT_BOX)), env={"KAVU_INVALIDATION_TILE_LIMIT": setting})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip().splitlines()[-1] == str(whole_zooms)
    assert ("KAVU_INVALIDATION_TILE_LIMIT is not a whole number above 0: none; using 4096" in proc.stderr) is warned
