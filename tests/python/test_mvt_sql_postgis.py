"""The MVT query of generate_mvt_sql, run on the real PostGIS with the sample cadastre.

Each query is executed the way the tile endpoint executes it (SQLAlchemy
text() on a host session, the tile envelope of helpers.utils bound to
:min_x .. :max_y) and the bytes are decoded with an independent decoder
(mapbox-vector-tile). Rows added by a test live only in that test's
transaction and are rolled back with its session.
"""

import math

import mapbox_vector_tile
import pytest
from sqlalchemy.sql import text

import sample_data
from helpers.utils import latlon_to_xyz, xyz_to_bbox_web_mercator

tg = pytest.importorskip("kavu.tile_gate")

# The highest zoom of each band of the zoom policy; 18 stands for "above 16".
BAND_ZOOMS = [4, 6, 8, 10, 12, 14, 16, 18]
LAYERS = ["plots", "beacons", "cadzones", "districts", "lgas"]
MIN_ZOOM = {"plots": 8, "beacons": 12, "cadzones": 4, "districts": 3, "lgas": 2}
CASES = [(layer, z) for layer in LAYERS for z in BAND_ZOOMS if z >= MIN_ZOOM[layer]]

# At zoom 4 a tile unit is about 600 m, more than the sample's zones,
# districts and LGAs measure, so their geometries vanish from the tile.
# A test at such a zoom adds one regional feature of the layer (rolled back).
REGION_HALF_SIZE = 150000.0  # metres


def unquote(identifier):
    assert identifier.startswith('"') and identifier.endswith('"')
    return identifier[1:-1]


def mercator(lon, lat):
    return (6378137.0 * math.radians(lon), 6378137.0 * math.asinh(math.tan(math.radians(lat))))


def feature_location(layer, facts):
    """(lat, lon) of a known sample feature of the layer."""
    if layer == "beacons":
        x, y = facts["plot"]["ring"][1]  # every ring vertex of a plot is a beacon
        lon, lat = sample_data.mercator_to_lonlat(x, y)
        return lat, lon
    lon, lat = facts["plot"]["center_lonlat"]  # inside its plot, zone, district and LGA
    return lat, lon


def tile_params(layer, zoom, facts):
    lat, lon = feature_location(layer, facts)
    t = latlon_to_xyz(lat, lon, zoom)
    bbox = xyz_to_bbox_web_mercator(t["z"], t["x"], t["y"])
    return {"min_x": bbox["minx"], "min_y": bbox["miny"], "max_x": bbox["maxx"], "max_y": bbox["maxy"]}


async def run_tile(session, layer, zoom, params):
    sql, zoom_config = tg.generate_mvt_sql(layer, zoom)
    result = await session.execute(text(sql), params)
    data = result.scalar_one()
    return bytes(data or b""), zoom_config


def decode(data):
    return mapbox_vector_tile.decode(data, default_options={"y_coord_down": True})


async def rows_in_tile(session, layer, zoom, params):
    """{feature id: row} of the rows the tile's spatial filter admits."""
    cfg = tg.LAYER_CONFIG[layer]
    geom = cfg["geom_col"]
    envelope = "ST_MakeEnvelope(:min_x, :min_y, :max_x, :max_y, 3857)"
    where = ("%s && %s" % (geom, envelope) if zoom <= 6 else "ST_Intersects(%s, %s)" % (geom, envelope))
    sql = "SELECT %s AS fid, %s FROM %s WHERE %s" % (cfg["id_col"], ", ".join(cfg["properties"]),
                                                     cfg["table"], where)
    result = await session.execute(text(sql), params)
    return {r._mapping["fid"]: dict(r._mapping) for r in result.all()}


async def add_region(session, layer, facts):
    """One large feature of a polygon layer around the sample, in the session's transaction."""
    cx, cy = mercator(*facts["center_lonlat"])
    s = REGION_HALF_SIZE
    square = "ST_Multi(ST_MakeEnvelope(%r, %r, %r, %r, 3857))" % (cx - s, cy - s, cx + s, cy + s)
    sql = {
        "lgas": 'INSERT INTO "GIS"."LGAs" ("id", "name", "geometry") VALUES (900001, \'Region\', %s)',
        "districts": 'INSERT INTO "GIS"."Districts" ("id", "name", "lga_id", "geometry") '
                     'VALUES (900001, \'Region\', 1, %s)',
        "cadzones": 'INSERT INTO "GIS"."CadZones" ("id", "name", "district_id", "geometry") '
                    'VALUES (900001, \'R99\', 1, %s)',
    }[layer]
    await session.execute(text(sql % square))


def expected_properties(layer, row):
    props = {unquote(p): row[unquote(p)] for p in tg.LAYER_CONFIG[layer]["properties"]}
    props = {k: v for k, v in props.items() if v is not None}  # a tile carries no NULL values
    props["feature_id"] = row["fid"]
    return props


# ---------------------------------------------------------------------------


@pytest.mark.parametrize("layer,zoom", CASES)
async def test_tile_of_every_layer_and_band_decodes(db_session, sample_facts, layer, zoom):
    if zoom <= 4:
        await add_region(db_session, layer, sample_facts)
    params = tile_params(layer, zoom, sample_facts)
    data, zoom_config = await run_tile(db_session, layer, zoom, params)

    tile = decode(data)
    assert list(tile) == [layer]
    assert tile[layer]["extent"] == 4096
    features = tile[layer]["features"]
    limit = min(15000, zoom_config["feature_limit"])
    assert 0 < len(features) <= limit

    admitted = await rows_in_tile(db_session, layer, zoom, params)
    ids = [f["properties"].get("feature_id") for f in features]
    assert len(set(ids)) == len(ids)
    assert set(ids) <= set(admitted)
    if zoom >= 12 or layer == "beacons":
        # nothing of the sample is smaller than a tile unit here: every admitted row is drawn
        assert set(ids) == set(admitted)
    for f in features:
        assert f["properties"] == expected_properties(layer, admitted[f["properties"]["feature_id"]])
        assert f["id"] == 0  # feature_id is an attribute, not the feature's id
        kind = f["geometry"]["type"]
        assert kind == "Point" if layer == "beacons" else kind in ("Polygon", "MultiPolygon")


async def test_known_plot_in_its_tile(db_session, sample_facts):
    plot = sample_facts["plot"]
    lon, lat = plot["center_lonlat"]
    t = latlon_to_xyz(lat, lon, 16)
    assert (t["z"], t["x"], t["y"]) == tuple(sample_facts["tiles"]["plots"])
    bbox = xyz_to_bbox_web_mercator(16, t["x"], t["y"])
    params = {"min_x": bbox["minx"], "min_y": bbox["miny"], "max_x": bbox["maxx"], "max_y": bbox["maxy"]}
    data, _ = await run_tile(db_session, "plots", 16, params)
    features = decode(data)["plots"]["features"]
    [mine] = [f for f in features if f["properties"].get("PLOT_NO") == plot["PLOT_NO"]]
    columns = [c.strip('"') for c in tg.LAYER_CONFIG["plots"]["properties"]]
    expected = {k: plot[k] for k in columns if plot[k] is not None}
    expected["feature_id"] = plot["ID"]
    assert mine["properties"] == expected
    # Its outline, in tile units (y down from the tile's top edge), is the plot's ring
    # clipped to the tile and its buffer of 16 units at this zoom.
    from shapely.geometry import Polygon, box

    scale = 4096.0 / (bbox["maxx"] - bbox["minx"])
    ring = [((x - bbox["minx"]) * scale, (bbox["maxy"] - y) * scale) for x, y in plot["ring"]]
    clipped = Polygon(ring).intersection(box(-16, -16, 4096 + 16, 4096 + 16)).bounds
    coords = mine["geometry"]["coordinates"]
    outer = coords[0] if mine["geometry"]["type"] == "Polygon" else coords[0][0]
    xs, ys = [p[0] for p in outer], [p[1] for p in outer]
    assert (min(xs), min(ys), max(xs), max(ys)) == pytest.approx(clipped, abs=1.01)


async def test_tile_far_from_the_data_is_empty(db_session, sample_facts):
    z, x, y = sample_facts["empty_tile"]
    bbox = xyz_to_bbox_web_mercator(z, x, y)
    params = {"min_x": bbox["minx"], "min_y": bbox["miny"], "max_x": bbox["maxx"], "max_y": bbox["maxy"]}
    data, _ = await run_tile(db_session, "plots", z, params)
    assert decode(data) == {}


async def test_feature_limit_keeps_the_largest_geometries(db_session, sample_facts):
    # 2100 nested squares of growing size around the sample; zoom 2 allows 2000 features.
    cx, cy = mercator(*sample_facts["center_lonlat"])
    await db_session.execute(text(
        'INSERT INTO "GIS"."LGAs" ("id", "name", "geometry") '
        "SELECT 100000 + i, 'bulk ' || i, "
        "ST_Multi(ST_MakeEnvelope(:cx - s, :cy - s, :cx + s, :cy + s, 3857)) "
        "FROM generate_series(1, 2100) AS i, LATERAL (SELECT 50000.0 + 10.0 * i AS s) AS size"),
        {"cx": cx, "cy": cy})
    params = tile_params("lgas", 2, sample_facts)
    data, zoom_config = await run_tile(db_session, "lgas", 2, params)
    assert zoom_config["feature_limit"] == 2000
    features = decode(data)["lgas"]["features"]
    assert sorted(f["properties"]["feature_id"] for f in features) == list(range(100101, 102101))


async def test_feature_limit_is_capped_at_15000(db_session, sample_facts):
    # 16000 extra beacons inside the tile of a known beacon; zoom 16 would allow 20000.
    params = tile_params("beacons", 16, sample_facts)
    await db_session.execute(text(
        'INSERT INTO "GIS"."BEACON" ("ID", "BEACON_NO", "STATUS", "REMARK", "GEOMETRY") '
        "SELECT 500000 + i, 'BULK' || i, 'Found', NULL, ST_SetSRID(ST_MakePoint("
        "x0 + (x1 - x0) * (0.01 + 0.98 * (i % 160) / 160.0), "
        "y0 + (y1 - y0) * (0.01 + 0.98 * (i / 160) / 100.0)), 3857) "
        "FROM generate_series(0, 15999) AS i, LATERAL (SELECT CAST(:min_x AS float8) AS x0, "
        "CAST(:min_y AS float8) AS y0, CAST(:max_x AS float8) AS x1, CAST(:max_y AS float8) AS y1) AS t"),
        params)
    data, zoom_config = await run_tile(db_session, "beacons", 16, params)
    assert zoom_config["feature_limit"] == 20000
    assert len(decode(data)["beacons"]["features"]) == 15000


async def test_rows_added_by_these_tests_were_rolled_back(db_session, sample_facts):
    for table in ("LGAs", "Districts", "CadZones", "PLOT", "BEACON"):
        result = await db_session.execute(text('SELECT count(*) FROM "GIS"."%s"' % table))
        assert result.scalar_one() == sample_facts["counts"][table], table
