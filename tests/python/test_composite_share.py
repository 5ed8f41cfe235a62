"""A composite tile's share of a layer at the zooms where the layer's own tile
is heavier than a composite carries: the largest few of the layer's features,
in the tile query's own order, made and cached apart from the layer's own tile
(which stays as it is), and dropped with the layer's invalidation.

A grid of beacons, more than the composite's share at zoom 14 and fewer than
the layer's own cap there, is committed over a tile of the sample cadastre
for the module's tests and removed afterwards (inside the data's extent, so
the layer's estimated extent, which the index's boxes give, stays as it is).
"""

import mapbox_vector_tile
import pytest

import sample_data
from helpers.utils import xyz_to_bbox_web_mercator

tile_gate = pytest.importorskip("kavu.tile_gate")

pytestmark = pytest.mark.usefixtures("redis_server")

Z, X, Y = sample_data.known_tile(14, "beacons", "small")
FIRST_ID = 9100000
PER_ROW = 60  # 3600 beacons and the sample's: more than the share of 2500, fewer than the cap of 15000
SHARE = 2500


def test_the_shares_are_published_for_the_map_page():
    assert tile_gate.COMPOSITE_SHARES == {"plots": [(15, 3000)], "beacons": [(14, SHARE), (15, 3500)]}


@pytest.fixture(scope="module")
def beacon_grid(pg):
    b = xyz_to_bbox_web_mercator(Z, X, Y)
    step = (b["maxx"] - b["minx"]) / (PER_ROW + 1)
    pg.psql(
        'INSERT INTO "GIS"."BEACON" ("ID", "BEACON_NO", "STATUS", "GEOMETRY") '
        "SELECT {first} + i, 'SHARE-' || i, 'share', "
        "       ST_SetSRID(ST_MakePoint({x0} + (i % {n} + 1) * {step}, {y0} + (i / {n} + 1) * {step}), 3857) "
        "FROM generate_series(0, {n} * {n} - 1) AS i".format(first=FIRST_ID, x0=b["minx"], y0=b["miny"],
                                                             n=PER_ROW, step=step))
    yield list(range(FIRST_ID, FIRST_ID + PER_ROW * PER_ROW))
    pg.psql('DELETE FROM "GIS"."BEACON" WHERE "ID" >= %d; REINDEX TABLE "GIS"."BEACON"; ANALYZE "GIS"."BEACON"'
            % FIRST_ID)


def scrambled(ids):
    return sorted(ids, key=lambda i: (((i & 0xFFFFFFFF) * 1640531527) & 0xFFFFFFFF, i))


def ids_of(tile, layer):
    return sorted(f["properties"]["feature_id"] for f in mapbox_vector_tile.decode(tile)[layer]["features"])


async def test_composite_takes_the_largest_share_and_the_layers_own_tile_is_unchanged(client, redis_db,
                                                                                        beacon_grid):
    url = "/gis/%s/%d/%d/%d.pbf"
    composite = await client.get(url % ("beacons,lgas", Z, X, Y))
    own = await client.get(url % ("beacons", Z, X, Y))
    assert composite.status_code == own.status_code == 200
    every = ids_of(own.content, "beacons")  # the layer's own tile: every beacon
    assert set(beacon_grid) <= set(every) and len(every) < 15000
    # No area: the first of the scrambled ids.
    assert ids_of(composite.content, "beacons") == sorted(scrambled(every)[:SHARE])
    lgas = await client.get(url % ("lgas", Z, X, Y))
    assert composite.content.endswith(lgas.content) and lgas.content  # the lga as on its own

    # Each under its own key, with the band's TTL; both go with the layer's invalidation.
    keys = ["mvt_v8:beacons:%d:%d:%d" % (Z, X, Y), "mvt_v8:beacons:%d:%d:%d:composite" % (Z, X, Y)]
    assert redis_db.get(keys[0]) == own.content
    assert redis_db.get(keys[1]) + lgas.content == composite.content
    assert all(0 < redis_db.ttl(k) <= 1800 for k in keys)
    hit = await client.get(url % ("beacons,lgas", Z, X, Y))
    assert (hit.content, hit.headers["x-cache"]) == (composite.content, "HIT")
    assert (await client.post("/gis/cache/invalidate/beacons")).status_code == 200
    assert redis_db.exists(*keys) == 0


async def test_past_the_share_zooms_the_composite_is_the_layers_own_tiles(client, beacon_grid):
    z, x, y = Z + 2, X * 4 + 1, Y * 4 + 1  # zoom 16: no share, the composite holds the layers' own bytes
    composite = await client.get("/gis/beacons,plots/%d/%d/%d.pbf" % (z, x, y))
    own = [await client.get("/gis/%s/%d/%d/%d.pbf" % (layer, z, x, y)) for layer in ("beacons", "plots")]
    assert composite.status_code == 200 and own[0].status_code == 200
    assert composite.content == b"".join(r.content for r in own)
    assert len(ids_of(own[0].content, "beacons")) > 100
