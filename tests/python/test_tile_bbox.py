"""GET /gis/{layer_name}/bbox/ end to end: real routing, PostGIS, Redis.

Expected values come from the database itself (the reprojected box, the
largest features, the same box encoded raw or simplified), from the sample
cadastre's facts, and from Redis as the service left it.
"""
import asyncio
import copy
import logging
import math
import time

import mapbox_vector_tile
import pytest

import golden_sql
import sample_data

tile_gate = pytest.importorskip("kavu.tile_gate")

MVT = "application/vnd.mapbox-vector-tile"
LOGGER = "kavu.tile_gate"
URL = "/gis/%s/bbox/"

# (catalogue key, table, id column, geometry column, rows in the sample), from
# the catalogue as the module starts
COUNTS = sample_data.expected_counts("small")
CATALOGUE = copy.deepcopy(tile_gate.LAYER_CONFIG)
LAYERS = [(name, r["table"], r["id_col"], r["geom_col"], COUNTS[r["table"].split(".")[1].strip('"')])
          for name, r in CATALOGUE.items()]
TABLE = {name: (table, id_col, geom_col) for name, table, id_col, geom_col, _ in LAYERS}

EXT = sample_data.extent_lonlat("small")
CENTER = sample_data.center_lonlat("small")
# A 4326 box around all the data (about 5e-5 square degrees: never simplified).
AROUND = {"minx": EXT[0] - 0.001, "miny": EXT[1] - 0.001, "maxx": EXT[2] + 0.001, "maxy": EXT[3] + 0.001}


def square(area, srid=4326):
    """A 4326 box of about `area` square degrees centred on the data."""
    h = math.sqrt(area) / 2
    return {"minx": CENTER[0] - h, "miny": CENTER[1] - h, "maxx": CENTER[0] + h, "maxy": CENTER[1] + h}


def fixed(v):
    return format(v, ".0f")


# Every test starts with an empty Redis: no entries, no counters.
pytestmark = pytest.mark.usefixtures("redis_server")


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelno == level)]


@pytest.fixture
def statements():
    """(text, bound parameters) of every statement the host's sessions send, in order."""
    from sqlalchemy import event
    from sqlalchemy.engine import Engine

    seen = []

    def record(conn, cursor, statement, parameters, context, executemany):
        compiled = getattr(context, "compiled", None)
        clause = getattr(compiled, "statement", None)
        if clause is not None and hasattr(clause, "text"):
            seen.append((clause.text, dict(context.compiled_parameters[0])))

    event.listen(Engine, "before_cursor_execute", record)
    yield seen
    event.remove(Engine, "before_cursor_execute", record)


@pytest.fixture
async def pgc(pg):
    import asyncpg

    conn = await asyncpg.connect(pg.dsn)
    yield conn
    await conn.close()


async def working_box(pgc, box):
    """The 4326 box reprojected to 3857 by the database: its extremes."""
    row = await pgc.fetchrow(
        "SELECT ST_XMin(b), ST_YMin(b), ST_XMax(b), ST_YMax(b) FROM "
        "(SELECT ST_Transform(ST_MakeEnvelope($1, $2, $3, $4, 4326), 3857) AS b) s",
        box["minx"], box["miny"], box["maxx"], box["maxy"])
    return tuple(row)


def stored_key(layer, box3857, max_features=5000, simplify=True, simplified=False):
    return "mvt_v8:bbox:%s:%s:%s:%s:%s:%d:%s%s" % ((layer,) + tuple(fixed(v) for v in box3857)
                                                   + (max_features, simplify, ":simplified" if simplified else ""))


async def oracle_tile(pgc, layer, box3857, tolerance=None):
    """The box's features encoded by the database directly: {feature_id: geometry}."""
    table, id_col, geom = TABLE[layer]
    expr = geom if tolerance is None else "ST_SimplifyPreserveTopology(%s, %d)" % (geom, tolerance)
    env = "ST_MakeEnvelope($1, $2, $3, $4, 3857)"
    tile = await pgc.fetchval(
        "SELECT ST_AsMVT(t, 'x', 4096, 'g') FROM (SELECT %s AS fid, ST_AsMVTGeom(%s, %s, 4096, 32, true) AS g "
        "FROM %s WHERE %s && %s AND ST_Intersects(%s, %s)) t WHERE g IS NOT NULL"
        % (id_col, expr, env, table, geom, env, geom, env), *box3857)
    return {f["properties"]["fid"]: f["geometry"] for f in mapbox_vector_tile.decode(tile)["x"]["features"]}


def features(tile_bytes, layer):
    return {f["properties"]["feature_id"]: f["geometry"]
            for f in mapbox_vector_tile.decode(tile_bytes)[layer]["features"]}


# ---- tiles ----------------------------------------------------------------------------


@pytest.mark.parametrize("layer, table, id_col, geom_col, rows", LAYERS)
async def test_box_around_the_data_is_one_layer_named_after_the_key_then_a_hit(
        client, redis_db, pgc, layer, table, id_col, geom_col, rows):
    miss = await client.get(URL % layer, params=AROUND)
    assert miss.status_code == 200
    assert miss.headers["content-type"] == MVT
    assert miss.headers["cache-control"] == "public, max-age=1800"
    assert miss.headers["x-cache"] == "MISS"
    decoded = mapbox_vector_tile.decode(miss.content)
    assert list(decoded) == [layer]
    assert decoded[layer]["extent"] == 4096
    ids = sorted(f["properties"]["feature_id"] for f in decoded[layer]["features"])
    assert ids == sorted(await pgc.fetchval("SELECT array_agg(%s) FROM %s" % (id_col, table)))
    assert len(ids) == rows

    key = stored_key(layer, await working_box(pgc, AROUND))
    assert redis_db.keys("mvt_v8:*") == [key.encode()]
    assert redis_db.get(key) == miss.content
    assert 1795 <= redis_db.ttl(key) <= 1800

    hit = await client.get(URL % layer, params=AROUND)
    assert hit.status_code == 200
    assert hit.content == miss.content
    assert hit.headers["content-type"] == MVT
    assert [k for k in hit.headers if k in ("cache-control", "x-cache")] == ["cache-control", "x-cache"]
    assert hit.headers["cache-control"] == "public, max-age=1800"
    assert hit.headers["x-cache"] == "HIT"


async def test_feature_properties_are_the_layer_columns_and_the_id(client):
    plot = sample_data.plot_facts(sample_data.known_plot_numbers("small")[1], "small")
    r = await client.get(URL % "plots", params=AROUND)
    props = [f["properties"] for f in mapbox_vector_tile.decode(r.content)["plots"]["features"]
             if f["properties"]["ID"] == plot["ID"]]
    assert props == [{"ID": plot["ID"], "PLOT_NO": plot["PLOT_NO"], "STATUS": plot["STATUS"],
                      "AREA_SYSTEM": plot["AREA_SYSTEM"], "GENERAL_LU": plot["GENERAL_LU"],
                      "CADZONE": plot["CADZONE"], "DETAIL_LU": plot["DETAIL_LU"],
                      "file_no": plot["file_no"], "feature_id": plot["ID"]}]


async def test_corners_in_any_order_share_the_entry_of_the_reprojected_box(client, redis_db):
    first = await client.get(URL % "plots", params=AROUND)
    assert first.headers["x-cache"] == "MISS"
    swapped = {"minx": AROUND["maxx"], "miny": AROUND["maxy"], "maxx": AROUND["minx"], "maxy": AROUND["miny"]}
    again = await client.get(URL % "plots", params=swapped)
    assert again.status_code == 200
    assert again.headers["x-cache"] == "HIT"
    assert again.content == first.content
    assert len(redis_db.keys("mvt_v8:*")) == 1


# Stored keys of 3857 boxes: the values as received, ".0f" (ties to even, "-0"),
# the clamped limit and the simplify flag. A pre-seeded entry proves the key.
@pytest.mark.parametrize(
    "params, key",
    [
        ({"minx": -0.4, "miny": 2.5, "maxx": 3.5, "maxy": 4.5}, "bbox:plots:-0:2:4:4:5000:True"),
        ({"minx": 823764.5, "miny": 1000386.5, "maxx": 824857.5, "maxy": 1000691.5},
         "bbox:plots:823764:1000386:824858:1000692:5000:True"),
        ({"minx": 10, "miny": 20, "maxx": -10, "maxy": -20}, "bbox:plots:10:20:-10:-20:5000:True"),
        ({"minx": -1e9, "miny": -1e9, "maxx": 1e9, "maxy": 1e9},
         "bbox:plots:-1000000000:-1000000000:1000000000:1000000000:5000:True"),
        ({"minx": 0.5, "miny": 1.5, "maxx": -2.5, "maxy": -0.5}, "bbox:plots:0:2:-2:-0:5000:True"),
        ({"minx": "-0.0", "miny": "0.49999999999999994", "maxx": "1e23", "maxy": "1.5e300"},
         "bbox:plots:-0:0:99999999999999991611392:%s:5000:True" % format(1.5e300, ".0f")),
        ({"minx": "nan", "miny": "-inf", "maxx": "inf", "maxy": 1}, "bbox:plots:nan:-inf:inf:1:5000:True"),
        ({"minx": 0, "miny": 0, "maxx": 1, "maxy": 1, "max_features": 100000}, "bbox:plots:0:0:1:1:15000:True"),
        ({"minx": 0, "miny": 0, "maxx": 1, "maxy": 1, "max_features": 10 ** 30}, "bbox:plots:0:0:1:1:15000:True"),
        ({"minx": 0, "miny": 0, "maxx": 1, "maxy": 1, "max_features": 15001}, "bbox:plots:0:0:1:1:15000:True"),
        ({"minx": 0, "miny": 0, "maxx": 1, "maxy": 1, "max_features": 14999}, "bbox:plots:0:0:1:1:14999:True"),
        ({"minx": 0, "miny": 0, "maxx": 1, "maxy": 1, "max_features": 0}, "bbox:plots:0:0:1:1:0:True"),
        ({"minx": 0, "miny": 0, "maxx": 1, "maxy": 1, "simplify": "false"}, "bbox:plots:0:0:1:1:5000:False"),
        ({"minx": 0, "miny": 0, "maxx": 1, "maxy": 1, "simplify": "0"}, "bbox:plots:0:0:1:1:5000:False"),
        ({"minx": 0, "miny": 0, "maxx": 1, "maxy": 1, "simplify": "yes"}, "bbox:plots:0:0:1:1:5000:True"),
    ],
)
async def test_3857_cache_key_layout(client, redis_db, params, key):
    redis_db.set("mvt_v8:" + key, b"seeded \xff tile")
    r = await client.get(URL % "plots", params=dict(params, srid=3857))
    assert r.status_code == 200
    assert r.headers["x-cache"] == "HIT"
    assert r.content == b"seeded \xff tile"
    assert r.headers["cache-control"] == "public, max-age=1800"


@pytest.mark.parametrize("max_features, in_key", [(100000, 15000), (15000, 15000), (5000, 5000)])
async def test_generated_entry_carries_the_clamped_limit(client, redis_db, pgc, max_features, in_key):
    r = await client.get(URL % "beacons", params=dict(AROUND, max_features=max_features))
    assert r.status_code == 200
    assert len(features(r.content, "beacons")) == COUNTS["BEACON"]
    assert redis_db.keys("mvt_v8:*") == [stored_key("beacons", await working_box(pgc, AROUND), in_key).encode()]


async def test_feature_limit_keeps_the_largest_features(client, pgc):
    r = await client.get(URL % "plots", params=dict(AROUND, max_features=10))
    assert r.status_code == 200
    largest = await pgc.fetch('SELECT "ID", ST_Area("GEOMETRY") AS a FROM "GIS"."PLOT" ORDER BY a DESC LIMIT 11')
    assert largest[9]["a"] > largest[10]["a"]  # no tie at the cut
    assert sorted(features(r.content, "plots")) == sorted(row["ID"] for row in largest[:10])


async def test_world_box_in_3857_passes_every_check_and_is_limited_by_max_features_only(client):
    w = 20037508.342789244
    r = await client.get(URL % "beacons", params={"minx": -w, "miny": -w, "maxx": w, "maxy": w,
                                                  "srid": 3857, "max_features": 7})
    assert r.status_code == 200
    assert len(features(r.content, "beacons")) == 7


def tile_sql(layer, simplified):
    """The tile statement of a layer as it must reach the database: a golden text, with the layer's record."""
    name, golden_layer = ("bbox_plots_simplified.sql", "plots") if simplified else ("bbox_cadzones.sql", "cadzones")
    return golden_sql.for_layer(golden_sql.sql(name), golden_layer, layer, CATALOGUE)


TRANSFORM_SQL = golden_sql.sql("bbox_transform.sql")


@pytest.mark.parametrize("layer", [name for name, *_ in LAYERS])
@pytest.mark.parametrize("simplify", ["true", "false"])
async def test_statements_and_their_parameters(client, statements, pgc, layer, simplify):
    box = square(0.02)
    r = await client.get(URL % layer, params=dict(box, simplify=simplify))
    assert r.status_code in (200, 204)
    box3857 = await working_box(pgc, box)
    assert statements == [
        (TRANSFORM_SQL, {"x1": box["minx"], "y1": box["miny"], "x2": box["maxx"], "y2": box["maxy"],
                         "input_srid": 4326}),
        (tile_sql(layer, simplify == "true"), dict(zip(("min_x", "min_y", "max_x", "max_y"), box3857),
                                                   max_features=5000)),
    ]


@pytest.mark.parametrize(
    "max_features, bound, status",
    [(100000, 15000, 200), (15000, 15000, 200), (12, 12, 200), (0, 0, 204), (10 ** 30, 15000, 200)],
)
async def test_the_limit_is_bound_after_the_cap_and_nothing_else(client, redis_db, statements, max_features, bound,
                                                                  status):
    mercator = {"minx": 823700, "miny": 1000300, "maxx": 824900, "maxy": 1000800, "srid": 3857}
    r = await client.get(URL % "plots", params=dict(mercator, max_features=max_features))
    assert r.status_code == status
    assert [params["max_features"] for _, params in statements] == [bound]


async def test_a_hit_costs_the_reprojection_only_and_a_3857_hit_nothing(client, statements):
    # Nor does a hit build its tile statement: only the two misses do.
    built = tile_gate._bbox_sql_builds()
    assert (await client.get(URL % "plots", params=AROUND)).headers["x-cache"] == "MISS"
    mercator = {"minx": 823700, "miny": 1000300, "maxx": 824900, "maxy": 1000800, "srid": 3857}
    assert (await client.get(URL % "plots", params=mercator)).headers["x-cache"] == "MISS"
    assert [sql for sql, _ in statements] == [TRANSFORM_SQL, tile_sql("plots", False), tile_sql("plots", False)]
    assert statements[2][1] == {"min_x": 823700.0, "min_y": 1000300.0, "max_x": 824900.0, "max_y": 1000800.0,
                                "max_features": 5000}
    assert tile_gate._bbox_sql_builds() - built == 2
    del statements[:]
    built = tile_gate._bbox_sql_builds()
    assert (await client.get(URL % "plots", params=AROUND)).headers["x-cache"] == "HIT"
    assert (await client.get(URL % "plots", params=mercator)).headers["x-cache"] == "HIT"
    assert [sql for sql, _ in statements] == [TRANSFORM_SQL]
    assert tile_gate._bbox_sql_builds() - built == 0


# Simplification: a 4326 box above 0.01 square degrees with simplify on uses
# tolerance 50; everything else the raw geometry column.
@pytest.mark.parametrize(
    "area, srid, simplify, simplified",
    [
        (0.02, 4326, "true", True),
        (0.02, 4326, "false", False),
        (0.0101, 4326, "true", True),
        (0.0099, 4326, "true", False),
        (0.005, 4326, "true", False),
        (0.02, 3857, "true", False),
        (0.02, 3857, "false", False),
    ],
)
async def test_simplification_rule(client, statements, pgc, redis_db, area, srid, simplify, simplified):
    box = square(area)
    box3857 = await working_box(pgc, box)
    params = dict(box) if srid == 4326 else dict(zip(("minx", "miny", "maxx", "maxy"), box3857))
    r = await client.get(URL % "plots", params=dict(params, srid=srid, simplify=simplify))
    assert r.status_code == 200
    assert statements[-1][0] == tile_sql("plots", simplified)
    # the features are the database's own encoding of the box
    expected = await oracle_tile(pgc, "plots", box3857, tolerance=50 if simplified else None)
    assert features(r.content, "plots") == expected and len(expected) == COUNTS["PLOT"]
    flag = simplify == "true"
    assert redis_db.keys("mvt_v8:*") == [stored_key("plots", box3857, 5000, flag, simplified).encode()]


@pytest.fixture
async def round_lga(pgc):
    """An LGA drawn as a 400-vertex circle of 2 km at the data's centre, which a
    tolerance of 50 m visibly simplifies (the sample's own shapes are too plain)."""
    await pgc.execute(
        '''INSERT INTO "GIS"."LGAs" ("id", "name", "geometry") VALUES (999001, 'Round', ST_Multi(ST_Buffer(
           ST_Transform(ST_SetSRID(ST_MakePoint($1, $2), 4326), 3857), 2000, 100)))''', CENTER[0], CENTER[1])
    try:
        yield 999001
    finally:
        # The statistics too: the layer's estimated extent is read from them.
        await pgc.execute('''DELETE FROM "GIS"."LGAs" WHERE "id" = 999001''')
        await pgc.execute('''VACUUM ANALYZE "GIS"."LGAs"''')


@pytest.mark.parametrize("first, second", [("4326", "3857"), ("3857", "4326")])
async def test_a_raw_and_a_simplified_tile_of_one_working_box_never_share_an_entry(
        client, pgc, redis_db, round_lga, first, second):
    # The same working box asked for in degrees (simplified above 0.01 square
    # degrees) and in metres (never simplified): each answer is its own
    # request's fresh render, whichever came first.
    box = square(0.02)
    box3857 = await working_box(pgc, box)
    asked = {"4326": dict(box, srid=4326), "3857": dict(zip(("minx", "miny", "maxx", "maxy"), box3857), srid=3857)}
    renders = {"4326": await oracle_tile(pgc, "lgas", box3857, tolerance=50),
               "3857": await oracle_tile(pgc, "lgas", box3857)}
    assert renders["4326"][round_lga] != renders["3857"][round_lga]  # the fixture shows the difference

    for srid in (first, second, first, second):
        r = await client.get(URL % "lgas", params=asked[srid])
        assert r.status_code == 200
        assert features(r.content, "lgas") == renders[srid], srid
    assert sorted(redis_db.keys("mvt_v8:*")) == sorted(
        [stored_key("lgas", box3857).encode(), stored_key("lgas", box3857, simplified=True).encode()])


async def test_simplify_flag_alone_makes_separate_entries(client, redis_db, pgc):
    box = square(0.005)
    on = await client.get(URL % "plots", params=dict(box, simplify="true"))
    off = await client.get(URL % "plots", params=dict(box, simplify="false"))
    assert on.headers["x-cache"] == off.headers["x-cache"] == "MISS"
    box3857 = await working_box(pgc, box)
    assert sorted(redis_db.keys("mvt_v8:*")) == sorted(
        [stored_key("plots", box3857, 5000, True).encode(), stored_key("plots", box3857, 5000, False).encode()])
    assert on.content == off.content  # at this size neither is simplified


# ---- nothing to draw ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "params",
    [
        dict(AROUND, max_features=0),
        {"minx": -0.5, "miny": -0.5, "maxx": 0.5, "maxy": 0.5},  # no data at 0°, 0°
        {"minx": 0, "miny": 0, "maxx": 1000, "maxy": 1000, "srid": 3857},
    ],
)
async def test_empty_box_is_204_without_body_or_cache_entry(client, redis_db, caplog, params):
    caplog.set_level(logging.INFO, logger=LOGGER)
    for _ in range(2):
        r = await client.get(URL % "plots", params=params)
        assert r.status_code == 204
        assert r.content == b""
        assert "x-cache" not in r.headers and r.headers["cache-control"] == "public, max-age=1800"
        assert "content-type" not in r.headers
    assert redis_db.keys("mvt_v8:*") == []
    assert messages(caplog) == []


# ---- refusals ------------------------------------------------------------------------------

TOO_LARGE = "Bounding box too large. Maximum area: 1.0 square degrees"


@pytest.mark.parametrize(
    "layer, params, status, detail",
    [
        # the layer comes first, even with a bad SRID and bad coordinates
        ("parcels", {"minx": 500, "miny": 500, "maxx": 900, "maxy": 900, "srid": 1234}, 404,
         "Layer 'parcels' not found"),
        ("layers", AROUND, 404, "Layer 'layers' not found"),
        # the SRID before the coordinates
        ("plots", {"minx": 500, "miny": 500, "maxx": 900, "maxy": 900, "srid": 900913}, 400,
         "Only SRID 4326 (WGS84) and 3857 (Web Mercator) are supported"),
        ("plots", dict(AROUND, srid=0), 400, "Only SRID 4326 (WGS84) and 3857 (Web Mercator) are supported"),
        ("plots", dict(AROUND, srid=-4326), 400, "Only SRID 4326 (WGS84) and 3857 (Web Mercator) are supported"),
        # longitude before latitude before area
        ("plots", {"minx": -180.0001, "miny": 0, "maxx": 0, "maxy": 0.1}, 400, "Invalid longitude values"),
        ("plots", {"minx": 7, "miny": 95, "maxx": 181, "maxy": 96}, 400, "Invalid longitude values"),
        ("plots", {"minx": 7, "miny": -90.5, "maxx": 7.1, "maxy": 9}, 400, "Invalid latitude values"),
        ("plots", {"minx": -170, "miny": 8, "maxx": 170, "maxy": 90.0001}, 400, "Invalid latitude values"),
        ("plots", {"minx": 7.0, "miny": 8.5, "maxx": 8.0, "maxy": 9.5000001}, 400, TOO_LARGE),
        ("plots", {"minx": 8.0, "miny": 9.5000001, "maxx": 7.0, "maxy": 8.5}, 400, TOO_LARGE),
        # the whole world: bounds are included, so only the area refuses it
        ("plots", {"minx": -180, "miny": -90, "maxx": 180, "maxy": 90}, 400, TOO_LARGE),
    ],
)
async def test_refusals_in_order(client, redis_db, layer, params, status, detail):
    r = await client.get(URL % layer, params=params)
    assert r.status_code == status
    assert r.json() == {"detail": detail}
    assert "retry-after" not in r.headers
    assert redis_db.keys("mvt_v8:*") == []


@pytest.mark.parametrize(
    "params, status",
    [
        ({"minx": 7.0, "miny": 8.5, "maxx": 8.0, "maxy": 9.5}, 200),  # exactly 1.0 square degree
        ({"minx": 8.0, "miny": 9.5, "maxx": 7.0, "maxy": 8.5}, 200),  # corners swapped: area taken absolute
        ({"minx": -180, "miny": -90, "maxx": -179.5, "maxy": -89}, 204),  # bounds included
        ({"minx": 179.5, "miny": 89, "maxx": 180, "maxy": 90}, 204),
        ({"minx": -1e12, "miny": -1e12, "maxx": 1e12, "maxy": 1e12, "srid": 3857}, 204),  # 3857: no checks
    ],
)
async def test_accepted_boxes(client, params, status):
    r = await client.get(URL % "plots", params=params)
    assert r.status_code == status, r.text


def test_area_function():
    f = tile_gate.calculate_bbox_area_degrees
    assert f(7.0, 8.5, 8.0, 9.5) == 1.0
    assert f(8.0, 9.5, 7.0, 8.5) == 1.0
    assert f(7.0, 8.5, 8.0, 9.5000001) == abs((8.0 - 7.0) * (9.5000001 - 8.5)) > 1.0
    assert f(1, 2, 0, 5) == 3.0


@pytest.mark.parametrize(
    "args, expected",
    [
        ((0, 0, 2, 3), 6),                       # ints in: an int out
        ((2, 3, 0, 0), 6),
        ((0, 0, 2 ** 40, 2 ** 40), 2 ** 80),     # of any size
        ((0, 0, True, 3), 3),
        ((0, 0, 2.0, 3), 6.0),                   # a float among them: a float
        ((0.5, 0, 2, 3), 4.5),
        ((0, 0, 0.1, 0.2), abs((0.1 - 0) * (0.2 - 0))),
    ],
)
def test_area_function_keeps_python_arithmetic(args, expected):
    result = tile_gate.calculate_bbox_area_degrees(*args)
    assert result == expected and type(result) is type(expected)


def test_area_function_raises_what_the_arithmetic_raises():
    import decimal
    from fractions import Fraction

    assert tile_gate.calculate_bbox_area_degrees(0, 0, Fraction(1, 3), 3) == Fraction(1)
    assert type(tile_gate.calculate_bbox_area_degrees(decimal.Decimal(0), 0, decimal.Decimal("1.5"), 2)) \
        is decimal.Decimal
    with pytest.raises(TypeError, match="unsupported operand type"):
        tile_gate.calculate_bbox_area_degrees("0", 0, 1, 1)
    with pytest.raises(OverflowError):
        tile_gate.calculate_bbox_area_degrees(0.0, 0, 10 ** 400, 1)


@pytest.mark.parametrize(
    "query",
    [
        {"miny": 8, "maxx": 8, "maxy": 9},
        {"minx": 7, "miny": 8, "maxx": 8},
        {"minx": "west", "miny": 8, "maxx": 8, "maxy": 9},
        {"minx": 7, "miny": 8, "maxx": 8, "maxy": 9, "srid": "wgs84"},
        {"minx": 7, "miny": 8, "maxx": 8, "maxy": 9, "max_features": "1.5"},
        {"minx": 7, "miny": 8, "maxx": 8, "maxy": 9, "simplify": "maybe"},
    ],
)
async def test_missing_or_unparsable_parameters_are_rejected_before_the_handler(client, redis_db, query):
    r = await client.get(URL % "plots", params=query)
    assert r.status_code == 422
    assert redis_db.keys("*") == []  # the handler never ran: not even counted


@pytest.mark.parametrize("limit", [-1, -3, -(2 ** 63), -(2 ** 63) - 1, -10 ** 30])
async def test_negative_feature_limit_is_refused_before_any_database_work(client, redis_db, caplog, statements,
                                                                          limit):
    import database

    caplog.set_level(logging.INFO, logger=LOGGER)
    r = await client.get(URL % "plots", params=dict(AROUND, max_features=limit))
    assert r.status_code == 400
    assert r.json() == {"detail": "max_features must not be negative"}
    assert statements == []  # not even the reprojection
    assert messages(caplog, logging.ERROR) == []
    assert redis_db.keys("mvt_v8:*") == []
    assert database.pool_checked_out() == 0


@pytest.mark.parametrize("limit, key_limit", [(0, "0"), (15000, "15000"), (15001, "15000"), (10 ** 30, "15000")])
async def test_zero_and_positive_limits_keep_their_behaviour(client, redis_db, limit, key_limit):
    r = await client.get(URL % "plots", params=dict(AROUND, srid=4326, max_features=limit))
    if limit == 0:
        assert r.status_code == 204  # LIMIT 0: an empty tile, nothing cached
        assert redis_db.keys("mvt_v8:*") == []
    else:
        assert r.status_code == 200 and r.headers["x-cache"] == "MISS"
        [key] = redis_db.keys("mvt_v8:*")
        assert key.decode().endswith(":%s:True" % key_limit)


async def test_failing_reprojection_is_400_and_3857_boxes_need_none(client, pg, redis_db, caplog):
    import asyncpg
    import database

    caplog.set_level(logging.INFO, logger=LOGGER)
    admin = await asyncpg.connect(pg.dsn)
    try:
        # The database loses its definition of EPSG:4326 for a moment.
        await admin.execute("UPDATE spatial_ref_sys SET srid = 904326 WHERE srid = 4326")
        r = await client.get(URL % "plots", params=AROUND)
        mercator = await client.get(URL % "plots", params={"minx": 823700, "miny": 1000300, "maxx": 824900,
                                                           "maxy": 1000800, "srid": 3857})
    finally:
        await admin.execute("UPDATE spatial_ref_sys SET srid = 4326 WHERE srid = 904326")
        await admin.close()
    assert r.status_code == 400
    assert r.json() == {"detail": "Invalid coordinate transformation"}
    errors = messages(caplog, logging.ERROR)
    assert len(errors) == 1 and errors[0].startswith("Coordinate transformation error: ")
    assert "4326" in errors[0]
    assert mercator.status_code == 200 and mercator.headers["x-cache"] == "MISS"
    assert len(redis_db.keys("mvt_v8:*")) == 1
    assert database.pool_checked_out() == 0


# A tile query past its bound (408, nothing cached): the "table lock" rows of
# test_faults_database.py.


# ---- rate limit ------------------------------------------------------------------------------


async def test_twenty_first_request_in_a_second_is_refused_then_served_after_the_window(client_for, redis_db):
    c = client_for(("10.9.0.1", 4000))
    codes = [(await c.get(URL % "plots", params=AROUND)).status_code for _ in range(21)]
    assert codes == [200] * 20 + [429]
    r = await c.get(URL % "plots", params=AROUND)
    assert r.status_code == 429
    assert r.json() == {"detail": "Too many bbox requests."}
    assert "retry-after" not in r.headers
    assert 0 < redis_db.pttl("rate_limit:gis:bbox:10.9.0.1") <= 1000
    assert redis_db.get("rate_limit:gis:10.9.0.1") is None  # not the XYZ endpoint's counter
    # another address has its own counter
    assert (await client_for(("10.9.0.2", 4000)).get(URL % "plots", params=AROUND)).status_code == 200
    await asyncio.sleep(1.1)
    assert (await c.get(URL % "plots", params=AROUND)).status_code == 200


async def test_unknown_layer_requests_count_too(client_for, redis_db):
    c = client_for(("10.9.0.3", 4000))
    answers = [await c.get(URL % "parcels", params=AROUND) for _ in range(21)]
    assert [a.status_code for a in answers] == [404] * 20 + [429]
    assert answers[0].json() == {"detail": "Layer 'parcels' not found"}
    assert answers[20].json() == {"detail": "Too many bbox requests."}


async def open_redis_connections(n):
    """Open n connections of the module's Redis pool ahead of a burst.

    Under Python 3.8 the pool's asyncio.Lock belongs to the event loop that was
    current when kavu.tile_gate was imported, not to this test's loop: a task
    that has to wait for it while another opens a connection fails. With the
    connections open beforehand no task waits.
    """
    pool = tile_gate.redis_client.connection_pool
    opened = [await pool.get_connection() for _ in range(n)]
    for conn in opened:
        await pool.release(conn)


async def test_concurrent_requests_of_one_address_are_counted_exactly(client_for, redis_db):
    c = client_for(("10.9.0.4", 4000))
    await open_redis_connections(32)
    answers = await asyncio.gather(*(c.get(URL % "parcels", params=AROUND) for _ in range(32)))
    codes = sorted(a.status_code for a in answers)
    assert codes == [404] * 20 + [429] * 12
    assert redis_db.get("rate_limit:gis:bbox:10.9.0.4") == b"32"


async def test_a_counter_without_expiry_gets_one_and_the_address_is_served_again(client_for, redis_db):
    # What a lost EXPIRE would leave behind: a counter over the limit that never expires.
    redis_db.set("rate_limit:gis:bbox:10.9.0.5", 500)
    assert redis_db.ttl("rate_limit:gis:bbox:10.9.0.5") == -1
    c = client_for(("10.9.0.5", 4000))
    r = await c.get(URL % "plots", params=AROUND)
    assert r.status_code == 429 and r.json() == {"detail": "Too many bbox requests."}
    assert redis_db.get("rate_limit:gis:bbox:10.9.0.5") == b"501"
    assert 0 < redis_db.pttl("rate_limit:gis:bbox:10.9.0.5") <= 1000
    await asyncio.sleep(1.1)
    assert (await c.get(URL % "plots", params=AROUND)).status_code == 200


async def test_first_count_carries_its_expiry_even_after_a_script_flush(client_for, redis_db):
    redis_db.script_flush()
    c = client_for(("10.9.0.6", 4000))
    assert (await c.get(URL % "parcels", params=AROUND)).status_code == 404
    assert redis_db.get("rate_limit:gis:bbox:10.9.0.6") == b"1"
    assert 0 < redis_db.pttl("rate_limit:gis:bbox:10.9.0.6") <= 1000
    # a later count of the window keeps the window's expiry (no new second)
    assert (await c.get(URL % "parcels", params=AROUND)).status_code == 404
    assert redis_db.get("rate_limit:gis:bbox:10.9.0.6") == b"2"
    assert 0 < redis_db.pttl("rate_limit:gis:bbox:10.9.0.6") <= 1000


async def test_request_without_client_address_counts_as_unknown(client_for, redis_db):
    r = await client_for(None).get(URL % "parcels", params=AROUND)
    assert r.status_code == 404
    assert redis_db.get("rate_limit:gis:bbox:unknown") == b"1"


async def test_a_failing_counter_lets_the_request_through_without_a_log_record(client_for, redis_db, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    # A real Redis error on the count: the key does not hold an integer.
    redis_db.set("rate_limit:gis:bbox:10.9.0.7", b"not a number")
    c = client_for(("10.9.0.7", 4000))
    codes = [(await c.get(URL % "plots", params=AROUND)).status_code for _ in range(25)]
    assert codes == [200] * 25  # never throttled
    assert messages(caplog) == []
    assert redis_db.get("rate_limit:gis:bbox:10.9.0.7") == b"not a number"


async def test_direct_call_without_request_is_not_counted(redis_db):
    with pytest.raises(Exception) as raised:
        await tile_gate.get_tile_bbox("parcels", 7.0, 8.0, 7.1, 8.1, 4326, 5000, True, None, None)
    assert type(raised.value) is tile_gate.HTTPException
    assert (raised.value.status_code, raised.value.detail) == (404, "Layer 'parcels' not found")
    assert redis_db.keys("*") == []


# ---- degraded cache -----------------------------------------------------------------------------


async def test_with_redis_stopped_tiles_are_served_with_one_warning_that_redis_does_not_answer(
        client, redis_server, caplog):
    """The count fails first, silently as the route's count does: the rest of
    the request skips Redis, and so does the next request."""
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    redis_server.stop()
    for _ in range(2):
        r = await client.get(URL % "plots", params=AROUND)
        assert r.status_code == 200
        assert r.headers["x-cache"] == "MISS"
        assert len(features(r.content, "plots")) == COUNTS["PLOT"]
    logged = messages(caplog)
    assert len(logged) == 1 and logged[0].startswith("Redis does not answer: "), logged
    assert messages(caplog, logging.WARNING) == logged


async def test_a_stalled_redis_holds_the_request_one_bound_and_the_counter_never_refuses_or_logs(
        client, redis_server, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    redis_server.pause()
    try:
        started = time.monotonic()
        r = await client.get(URL % "plots", params=AROUND)
        waited = time.monotonic() - started
    finally:
        redis_server.resume()
    assert r.status_code == 200
    assert r.headers["x-cache"] == "MISS"
    assert len(features(r.content, "plots")) == COUNTS["PLOT"]
    assert 1.9 < waited < 2.0 + 1.0  # the count's bound; the read and write skipped
    logged = messages(caplog)
    assert len(logged) == 1 and logged[0].startswith("Redis does not answer: "), logged


# ---- route ------------------------------------------------------------------------------------------


def test_route_parameters_and_description(host_app):
    operations = host_app.openapi()["paths"]["/gis/{layer_name}/bbox/"]
    assert list(operations) == ["get"]
    op = operations["get"]
    assert op["tags"] == ["GIS Tiles"]
    assert op["description"] == "Serve vector tiles for custom bounding box."
    got = [(p["name"], p["in"], p["required"], p.get("description"), p["schema"].get("default"),
            p["schema"].get("type")) for p in op["parameters"]]
    assert got == [
        ("layer_name", "path", True, "A layer of the catalogue", None, "string"),
        ("minx", "query", True, "Bounding box minimum X", None, "number"),
        ("miny", "query", True, "Bounding box minimum Y", None, "number"),
        ("maxx", "query", True, "Bounding box maximum X", None, "number"),
        ("maxy", "query", True, "Bounding box maximum Y", None, "number"),
        ("srid", "query", False, "SRID of input bbox", 4326, "integer"),
        ("max_features", "query", False, "Maximum features to return", 5000, "integer"),
        ("simplify", "query", False, "Apply geometry simplification", True, "boolean"),
    ]


def test_handler_is_a_coroutine_function_bound_on_the_module():
    import inspect

    assert inspect.iscoroutinefunction(tile_gate.get_tile_bbox)
    assert list(inspect.signature(tile_gate.get_tile_bbox).parameters) == [
        "layer_name", "minx", "miny", "maxx", "maxy", "srid", "max_features", "simplify", "request", "db"]

