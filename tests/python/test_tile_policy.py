"""Zoom policy, MVT query text and tile coordinate validation of kavu.tile_gate.

The bands themselves are the core's (tests/cpp/tile_zoom_policy_test.cpp);
here the binding's wiring: each layer's record of LAYER_CONFIG, the zoom as
Python passes it, the records and texts as Python gets them. The expected
whole texts are the golden files of tests/golden/sql, which the GoogleTest
suites compare with too; any change of a line break, a blank, an identifier
or a number shows up as a difference of the whole text.
"""
import copy

import pytest

import golden_sql

tg = pytest.importorskip("kavu.tile_gate")

LAYERS = copy.deepcopy(tg.LAYER_CONFIG)  # as the module starts, before any test edits it
RECORD_KEYS = ["tolerance", "feature_limit", "buffer", "cache_ttl"]
ENVELOPE = "ST_MakeEnvelope(:min_x, :min_y, :max_x, :max_y, 3857)"


# ---------------------------------------------------------------------------
# get_zoom_config


@pytest.mark.parametrize("layer", list(LAYERS) + ["not-a-layer"])
def test_zoom_config_over_all_zooms_follows_the_layers_minimum(layer):
    min_zoom = LAYERS.get(layer, {}).get("min_zoom", 0)
    wrong = {}
    for zoom in range(-2, 25):
        got = tg.get_zoom_config(zoom, layer)
        if zoom < min_zoom:
            ok = got is None
        else:
            ok = type(got) is dict and list(got) == RECORD_KEYS and all(type(v) is int for v in got.values())
            # the same band record the tile query is built with
            ok = ok and (layer not in LAYERS or got == tg.generate_mvt_sql(layer, zoom)[1])
        if not ok:
            wrong[zoom] = got
    assert wrong == {}


# (zoom as Python passes it, layer, the int zoom whose band it must get, or
# None for a refusal): the minimum zooms of LAYER_CONFIG, and zooms beyond
# the core's int64.
@pytest.mark.parametrize("zoom,layer,band_of", [
    (7, "plots", None),
    (8, "plots", 8),
    (11, "beacons", None),
    (12, "beacons", 12),
    (1, "lgas", None),
    (2, "lgas", 2),
    (3, "districts", 3),
    (3, "cadzones", None),
    (4, "cadzones", 4),
    (0, "not-a-layer", 1),  # a missing layer has min_zoom 0
    (-1, "not-a-layer", None),
    (10 ** 30, "beacons", 20),
    (-10 ** 30, "not-a-layer", None),
])
def test_zoom_config_cases(zoom, layer, band_of):
    got = tg.get_zoom_config(zoom, layer)
    if band_of is None:
        assert got is None
    else:
        assert type(got) is dict
        assert list(got) == RECORD_KEYS
        assert got == tg.get_zoom_config(band_of, "not-a-layer")
        assert all(type(v) is int for v in got.values())


def test_zoom_config_takes_keywords_and_returns_a_new_dict_each_call():
    first = tg.get_zoom_config(zoom=12, layer_name="plots")
    second = tg.get_zoom_config(layer_name="plots", zoom=12)
    assert first == second and first is not second
    first["feature_limit"] = 1
    first.clear()
    assert tg.get_zoom_config(12, "plots") == {"tolerance": 50, "feature_limit": 10000,
                                               "buffer": 256, "cache_ttl": 1800}
    assert tg.LAYER_CONFIG["plots"]["min_zoom"] == 8


@pytest.mark.parametrize("zoom", [None, "12", b"12", [12]])
def test_zoom_that_does_not_compare_with_int_is_a_type_error(zoom):
    with pytest.raises(TypeError):
        tg.get_zoom_config(zoom, "plots")


@pytest.mark.parametrize("zoom,layer,band_of", [
    # Any zoom that compares with ints is placed in its band.
    (8.5, "plots", 9),
    (7.5, "plots", None),
    (16.0, "beacons", 16),
    (True, "not-a-layer", 1),
])
def test_zoom_config_with_numbers_that_compare_with_int(zoom, layer, band_of):
    got = tg.get_zoom_config(zoom, layer)
    assert got == (None if band_of is None else tg.get_zoom_config(band_of, layer))


@pytest.mark.parametrize("zoom,band_zoom,exact_filter", [(6.5, 8, True), (6.0, 6, False)])
def test_mvt_sql_with_a_float_zoom(zoom, band_zoom, exact_filter):
    sql, record = tg.generate_mvt_sql("lgas", zoom)
    assert record == tg.get_zoom_config(band_zoom, "lgas")
    assert ("ST_Intersects" in sql) is exact_filter


@pytest.mark.parametrize("zoom", ["abc", 8.0, [1], None])
def test_unknown_layer_is_reported_before_the_zoom_is_looked_at(zoom):
    with pytest.raises(ValueError, match="^Unknown layer: x$"):
        tg.generate_mvt_sql("x", zoom)


def test_zoom_config_arguments_are_required():
    with pytest.raises(TypeError):
        tg.get_zoom_config(10)


# ---------------------------------------------------------------------------
# generate_mvt_sql

# (golden file, its layer, zoom)
GOLDEN_MVT = [
    ("mvt_plots_z8.sql", "plots", 8),
    ("mvt_beacons_z16.sql", "beacons", 16),
    ("mvt_lgas_z5.sql", "lgas", 5),
    ("mvt_plots_no_zoom.sql", "plots", None),
]
@pytest.mark.parametrize("name,layer,zoom", GOLDEN_MVT)
def test_mvt_sql_text_and_record(name, layer, zoom):
    sql, record = tg.generate_mvt_sql(layer, zoom)
    assert type(sql) is str
    assert sql == golden_sql.sql(name)
    assert record == tg.get_zoom_config(zoom or 10, layer)
    assert list(record) == RECORD_KEYS


# Every other layer's statement, written from a golden one with that layer's
# record, for each kind of text its minimum zoom allows (the one-line filter
# of zooms up to 6, simplified with the exact filter, not simplified, no zoom).
@pytest.mark.parametrize("name,golden_layer,zoom,layer", [
    (name, golden_layer, zoom, layer) for name, golden_layer, zoom in GOLDEN_MVT for layer in LAYERS
    if layer != golden_layer and (10 if zoom is None else zoom) >= LAYERS[layer]["min_zoom"]])
def test_mvt_sql_of_every_layer_takes_its_record(name, golden_layer, zoom, layer):
    sql, record = tg.generate_mvt_sql(layer, zoom)
    assert sql == golden_sql.for_layer(golden_sql.sql(name), golden_layer, layer, LAYERS)
    assert record == tg.get_zoom_config(zoom or 10, layer)


def lines_of(sql):
    return sql.split("\n")


@pytest.mark.parametrize("layer,zoom,line6,line9,line15,exact_filter", [
    ("plots", 8, '                ST_SimplifyPreserveTopology("GEOMETRY", 250),', "                256,",
     "        LIMIT 5000", True),
    ("beacons", 16, '                "GEOMETRY",', "                16,", "        LIMIT 15000", True),
    ("lgas", 5, '                ST_SimplifyPreserveTopology("geometry", 500),', "                256,",
     "        LIMIT 3000", False),
    ("lgas", 6, '                ST_SimplifyPreserveTopology("geometry", 500),', "                256,",
     "        LIMIT 3000", False),
    ("lgas", 7, '                ST_SimplifyPreserveTopology("geometry", 250),', "                256,",
     "        LIMIT 5000", True),
    ("plots", None, '                ST_SimplifyPreserveTopology("GEOMETRY", 100),', "                256,",
     "        LIMIT 8000", True),
    ("plots", 0, '                ST_SimplifyPreserveTopology("GEOMETRY", 100),', "                256,",
     "        LIMIT 8000", False),
])
def test_mvt_sql_key_lines(layer, zoom, line6, line9, line15, exact_filter):
    sql, _ = tg.generate_mvt_sql(layer, zoom)
    assert sql.startswith("\n    SELECT ST_AsMVT(mvt_data, '%s', 4096, 'mvt_geom') AS mvt\n" % layer)
    assert sql.endswith("\n    WHERE mvt_data.mvt_geom IS NOT NULL;\n    ")
    lines = lines_of(sql)
    assert lines[6] == line6
    assert lines[9] == line9
    geom = LAYERS[layer]["geom_col"]
    where = lines.index("        WHERE " if exact_filter else
                        "        WHERE %s && %s" % (geom, ENVELOPE))
    if exact_filter:
        assert lines[where + 1:where + 4] == [
            "        %s && %s" % (geom, ENVELOPE),
            "        AND ST_Intersects(%s, %s)" % (geom, ENVELOPE),
            "        ",
        ]
    else:
        assert "ST_Intersects" not in sql
    assert line15 in lines
    assert sql.count(":min_x") == sql.count(":max_y") == (3 if exact_filter else 2)


def test_mvt_sql_record_keeps_the_uncapped_limit():
    sql, record = tg.generate_mvt_sql("beacons", 16)
    assert "        LIMIT 15000" in lines_of(sql)
    assert record["feature_limit"] == 20000
    sql, record = tg.generate_mvt_sql("plots", 22)
    assert "        LIMIT 15000" in lines_of(sql)
    assert record["feature_limit"] == 30000


def test_mvt_sql_records_are_fresh_and_zoom_takes_a_keyword():
    _, first = tg.generate_mvt_sql("plots", zoom=12)
    first["tolerance"] = 99999
    sql, second = tg.generate_mvt_sql(layer_name="plots", zoom=12)
    assert second["tolerance"] == 50
    assert "ST_SimplifyPreserveTopology(\"GEOMETRY\", 50)," in sql


@pytest.mark.parametrize("args,message", [
    (("x", 10), "Unknown layer: x"),
    (("x",), "Unknown layer: x"),
    (("", 12), "Unknown layer: "),
    (("Plots", 12), "Unknown layer: Plots"),
    (("all", 12), "Unknown layer: all"),
    (("plots", 7), "Layer plots not available at zoom level 7"),
    (("beacons", 11), "Layer beacons not available at zoom level 11"),
    (("lgas", 1), "Layer lgas not available at zoom level 1"),
    (("plots", -3), "Layer plots not available at zoom level -3"),
    (("beacons",), "Layer beacons not available at zoom level None"),
    (("beacons", None), "Layer beacons not available at zoom level None"),
    (("beacons", 0), "Layer beacons not available at zoom level 0"),
])
def test_mvt_sql_value_errors(args, message):
    with pytest.raises(ValueError) as raised:
        tg.generate_mvt_sql(*args)
    assert type(raised.value) is ValueError
    assert str(raised.value) == message


# ---------------------------------------------------------------------------
# validate_tile_coords


@pytest.mark.parametrize("z,x,y,valid", [
    (0, 0, 0, False),                  # zoom 0 is not served
    (1, 0, 0, True),
    (1, 1, 1, True),
    (1, 2, 0, False),
    (1, 0, 2, False),
    (5, 31, 31, True),
    (5, 32, 31, False),
    (5, 31, 32, False),
    (20, 0, 0, True),
    (20, 1048575, 1048575, True),
    (20, 1048576, 0, False),
    (20, 0, 1048576, False),
    (21, 0, 0, False),
    (21, 1, 1, False),
    (-1, 0, 0, False),
    (3, -1, 0, False),
    (3, 0, -1, False),
    (3, 10 ** 30, 0, False),
    (3, 0, -10 ** 30, False),
    (10 ** 30, 0, 0, False),
])
def test_validate_tile_coords(z, x, y, valid):
    assert tg.validate_tile_coords(z, x, y) is valid
    assert tg.validate_tile_coords(z=z, x=x, y=y) is valid
