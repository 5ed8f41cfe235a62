"""GET /gis/{layer1},{layer2},.../{z}/{x}/{y}.pbf: one tile holding each listed
layer, made of the layers' own tiles, on real PostGIS, Redis and routing."""
import logging

import mapbox_vector_tile
import pytest

import sample_data
from test_catalogue_edits import catalogue, plot_copy_table  # noqa: F401  (fixtures)

tile_gate = pytest.importorskip("kavu.tile_gate")

pytestmark = pytest.mark.usefixtures("redis_server")

MVT = "application/vnd.mapbox-vector-tile"
PLOT_16 = sample_data.known_tile(16, "plots", "small")
EMPTY_16 = sample_data.empty_tile(16, "small")


def tile_url(layers, tile):
    return "/gis/%s/%d/%d/%d.pbf" % ((layers,) + tuple(tile))


async def single_tiles(client, layers, tile):
    """Each layer's own tile bytes (b"" for a 204), as its XYZ request gives it."""
    out = []
    for layer in layers:
        r = await client.get(tile_url(layer, tile))
        assert r.status_code in (200, 204)
        out.append(r.content)
    return out


@pytest.mark.parametrize(
    "layers, tile",
    [
        (["plots", "beacons"], PLOT_16),
        (["beacons", "plots", "lgas"], PLOT_16),
        (["lgas", "districts", "cadzones", "plots", "beacons"], PLOT_16),
        (["cadzones", "districts"], sample_data.known_tile(12, "cadzones", "small")),
        (["districts", "lgas"], sample_data.known_tile(10, "districts", "small")),
        (["plots", "lgas"], sample_data.known_tile(7, "lgas", "small")),  # plots start at zoom 8
    ],
)
async def test_composite_holds_each_layer_as_its_own_tile_does(client, layers, tile):
    composite = await client.get(tile_url(",".join(layers), tile))
    assert composite.status_code == 200 and composite.headers["content-type"] == MVT
    decoded = mapbox_vector_tile.decode(composite.content)
    singles = await single_tiles(client, layers, tile)
    # The layers' own bytes in list order: nothing re-encoded, a layer without a tile adds nothing.
    assert composite.content == b"".join(singles)
    assert list(decoded) == [layer for layer, own in zip(layers, singles) if own]
    for layer, own in zip(layers, singles):
        if own:
            assert decoded[layer] == mapbox_vector_tile.decode(own)[layer]
            assert decoded[layer]["features"], layer


async def test_layer_below_its_minimum_zoom_contributes_nothing_and_is_logged(client, caplog):
    caplog.set_level(logging.INFO, logger="kavu.tile_gate")
    z, x, y = sample_data.known_tile(7, "lgas", "small")
    r = await client.get(tile_url("beacons,lgas", (z, x, y)))
    assert r.status_code == 200 and list(mapbox_vector_tile.decode(r.content)) == ["lgas"]
    assert "Layer beacons not available at zoom 7: Layer beacons not available at zoom level 7" in [
        rec.getMessage() for rec in caplog.records]


@pytest.mark.parametrize("layers, tile", [("plots,beacons", EMPTY_16), ("plots,beacons", (7, 0, 0))])
async def test_no_layer_with_features_is_an_empty_204(client, redis_db, layers, tile):
    r = await client.get(tile_url(layers, tile))
    assert r.status_code == 204 and r.content == b""
    assert redis_db.keys("mvt_v8:*") == []


@pytest.mark.parametrize(
    "layers, tile, status, detail",
    [
        ("plots,parcels", PLOT_16, 404, "Layer 'parcels' not found"),
        ("plots,", PLOT_16, 404, "Layer '' not found"),
        (",plots", PLOT_16, 404, "Layer '' not found"),
        ("plots,beacons,plots", PLOT_16, 400, "Layer 'plots' is listed twice"),
        ("parcels,plots,plots", PLOT_16, 404, "Layer 'parcels' not found"),
        ("plots,plots", (0, 0, 0), 400, "Layer 'plots' is listed twice"),  # the list before the coordinates
        ("plots,beacons", (21, 0, 0), 400, "Invalid tile coordinates: z=21, x=0, y=0"),
        ("parcels", PLOT_16, 404, "Layer 'parcels' not found"),  # one name: the single-layer answer
    ],
)
async def test_refusals_of_a_list(client, redis_db, layers, tile, status, detail):
    r = await client.get(tile_url(layers, tile))
    assert (r.status_code, r.json()) == (status, {"detail": detail})
    assert redis_db.keys("mvt_v8:*") == []


async def test_layers_are_cached_on_their_own_and_a_hit_needs_every_layer_cached(client, redis_db):
    url = tile_url("plots,lgas", PLOT_16)
    fresh = await client.get(url)
    assert fresh.status_code == 200
    assert "x-cache" not in fresh.headers and fresh.headers["cache-control"] == "public, max-age=1800"
    z, x, y = PLOT_16
    for layer in ("plots", "lgas"):
        assert 0 < redis_db.ttl("mvt_v8:%s:%d:%d:%d" % (layer, z, x, y)) <= 1800
    single = await client.get(tile_url("plots", PLOT_16))
    assert single.headers["x-cache"] == "HIT"  # the composite's write serves the layer's own request

    hit = await client.get(url)
    assert hit.content == fresh.content
    assert (hit.headers["x-cache"], hit.headers["cache-control"]) == ("HIT", "public, max-age=1800")

    assert (await client.post("/gis/cache/invalidate/lgas")).status_code == 200
    remade = await client.get(url)
    assert remade.content == fresh.content and "x-cache" not in remade.headers
    assert redis_db.exists("mvt_v8:lgas:%d:%d:%d" % (z, x, y)) == 1


async def test_a_composite_request_counts_once_against_the_rate_limit(client_for, redis_db):
    # 38 requests so far, in a window long enough for slow composites
    redis_db.set("rate_limit:gis:10.30.0.1", 38, ex=10)
    c = client_for(("10.30.0.1", 4000))
    every_layer = "plots,beacons,cadzones,districts,lgas"
    codes = [(await c.get(tile_url(every_layer, EMPTY_16))).status_code for _ in range(3)]
    assert codes == [204, 204, 429]
    assert redis_db.get("rate_limit:gis:10.30.0.1") == b"41"


async def test_the_list_is_checked_against_the_catalogue_as_it_is_now(client, catalogue, plot_copy_table):  # noqa: F811
    catalogue["plotalt"] = plot_copy_table
    r = await client.get(tile_url("plotalt,plots", PLOT_16))
    assert r.status_code == 200 and list(mapbox_vector_tile.decode(r.content)) == ["plotalt", "plots"]
    del catalogue["beacons"]
    r = await client.get(tile_url("plots,beacons", PLOT_16))
    assert (r.status_code, r.json()) == (404, {"detail": "Layer 'beacons' not found"})
