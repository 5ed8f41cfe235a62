"""The host routes the map page asks besides tiles, on the small sample in real PostGIS:

    GET /map/plot/{plot_no}   where a plot lies (extent and a point inside it, lon/lat), 404 when absent
    GET /map/view-counts      per layer: the zoom's cap per tile, and the features of the view's tiles

The counts are checked against the database counted directly, tile by tile; the thinning itself
(tiles over their cap) needs denser data than the small sample and is seen in the browser test on
the large one (test_map_page.py).
"""
import os

import asyncpg
import pytest

import sample_data

tile_gate = pytest.importorskip("kavu.tile_gate")

import map_routes  # noqa: E402


def _lonlat_box(ring):
    lonlat = [sample_data.mercator_to_lonlat(x, y) for x, y in ring]
    return (min(p[0] for p in lonlat), min(p[1] for p in lonlat), max(p[0] for p in lonlat), max(p[1] for p in lonlat))


@pytest.mark.parametrize("plot_no", sample_data.known_plot_numbers("small"))
async def test_a_plot_is_found_by_number_with_its_extent_and_a_point_inside(client, plot_no):
    r = await client.get("/map/plot/%s" % plot_no)
    assert r.status_code == 200
    data = r.json()["data"]
    facts = sample_data.plot_facts(plot_no, "small")
    assert data["plot_no"] == plot_no and data["feature_id"] == facts["ID"]
    want = _lonlat_box(facts["ring"])
    assert data["bounds"] == pytest.approx(list(want), abs=1e-7)
    w, s, e, n = data["bounds"]
    assert w < data["point"][0] < e and s < data["point"][1] < n


@pytest.mark.parametrize("plot_no", ["no-such-plot", "1' OR '1'='1", "%25", "999999", "10%0001"])
async def test_a_number_no_plot_has_is_404(client, plot_no):
    r = await client.get("/map/plot/" + plot_no)
    assert r.status_code == 404
    assert r.json()["message"] == "Plot '%s' not found" % plot_no.replace("%25", "%").replace("%00", "\x00")


async def _direct_counts(z, tiles):
    """Per layer: features meeting each tile, counted by the database itself."""
    conn = await asyncpg.connect(os.environ["KAVU_PG_DSN"])
    try:
        out = {}
        for name, config in tile_gate.LAYER_CONFIG.items():
            if tile_gate.get_zoom_config(z, name) is None:
                continue
            sql = "SELECT count(*) FROM %s WHERE %s && ST_MakeEnvelope($1, $2, $3, $4, 3857)" % (
                config["table"], config["geom_col"])
            out[name] = [await conn.fetchval(sql, *[map_routes.tile_envelope(z, x, y)[k]
                                                    for k in ("minx", "miny", "maxx", "maxy")]) for x, y in tiles]
        return out
    finally:
        await conn.close()


@pytest.mark.parametrize("z", [8, 12, 14, 16])
async def test_view_counts_are_the_features_of_the_view_tiles(client, z):
    w, s, e, n = sample_data.extent_lonlat("small")
    r = await client.get("/map/view-counts", params={"z": z, "west": w, "south": s, "east": e, "north": n})
    assert r.status_code == 200
    data = r.json()["data"]
    tiles = map_routes.tiles_covering(z, w, s, e, n)
    direct = await _direct_counts(z, tiles)
    assert data["zoom"] == z and data["source"] == "layers"
    assert sorted(data["layers"]) == sorted(direct)   # only the layers served at z
    for name, counts in direct.items():
        cap = min(tile_gate.MAX_FEATURES_GLOBAL, tile_gate.get_zoom_config(z, name)["feature_limit"])
        assert data["layers"][name] == {"cap": cap, "tiles": len(tiles), "thinned_tiles": 0,
                                        "shown": sum(counts), "in_tiles": sum(counts), "estimated": False}


@pytest.mark.parametrize("z", [12, 14, 15, 16])
async def test_a_composite_counts_against_the_layers_share_of_it(client, z):
    w, s, e, n = sample_data.extent_lonlat("small")
    box = {"z": z, "west": w, "south": s, "east": e, "north": n}
    own = (await client.get("/map/view-counts", params=box)).json()["data"]["layers"]
    composite = (await client.get("/map/view-counts", params=dict(box, source="composite"))).json()["data"]
    assert composite["source"] == "composite"
    for name, counts in composite["layers"].items():
        shares = [cap for up_to, cap in getattr(tile_gate, "COMPOSITE_SHARES", {}).get(name, []) if z <= up_to]
        assert counts == dict(own[name], cap=min([own[name]["cap"]] + shares[:1]))   # small: nothing cut


async def test_view_counts_above_zoom_16_are_those_of_the_z16_tiles_the_page_overzooms(client):
    lon, lat = sample_data.center_lonlat("small")
    box = {"west": lon - 0.001, "south": lat - 0.001, "east": lon + 0.001, "north": lat + 0.001}
    deep = (await client.get("/map/view-counts", params=dict(box, z=19))).json()["data"]
    at16 = (await client.get("/map/view-counts", params=dict(box, z=16))).json()["data"]
    assert deep == at16 and deep["zoom"] == 16


@pytest.mark.parametrize("params, status", [
    ({"z": 16, "west": -10, "south": -10, "east": 10, "north": 10}, 400),   # far more tiles than a view
    ({"z": 23, "west": 7.4, "south": 8.9, "east": 7.5, "north": 9.0}, 422),
    ({"z": 12, "west": 7.4, "south": 8.9, "east": 7.5}, 422),
    ({"z": 12, "west": "7.4; DROP TABLE x", "south": 8.9, "east": 7.5, "north": 9.0}, 422),
    ({"z": 12, "west": "nan", "south": 8.9, "east": 7.5, "north": 9.0}, 422),
    ({"z": 12, "west": 7.4, "south": 8.9, "east": 7.5, "north": 9.0, "source": "tilejson"}, 422),
    ({"z": 12, "west": 7.4, "south": 8.9, "east": "inf", "north": 9.0}, 422),
])
async def test_view_counts_refuse_what_is_no_view(client, params, status):
    r = await client.get("/map/view-counts", params=params)
    assert r.status_code == status
