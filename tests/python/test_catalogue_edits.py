"""LAYER_CONFIG is the catalogue of record: a host that edits the dict at run
time is followed by every route and every public function.

Each edit (a layer added as a copy of plots, a record changed, a layer
removed) is made on the live dict, and every route's answer is compared with
the answer that the unedited catalogue gives for the same data, transformed
as the edit says it should be. Malformed records fail with the exception a
Python module meets at the same point. Real PostGIS, Redis and FastAPI
routing; the dict is restored after each test.
"""
import copy
import logging

import httpx
import mapbox_vector_tile
import pytest

import sample_data

tile_gate = pytest.importorskip("kavu.tile_gate")

LOGGER = "kavu.tile_gate"
Z, X, Y = sample_data.known_tile(14, "plots", "small")
EXT = sample_data.extent_lonlat("small")
AROUND = {"minx": EXT[0] - 0.001, "miny": EXT[1] - 0.001, "maxx": EXT[2] + 0.001, "maxy": EXT[3] + 0.001}
PLOTS = tile_gate.LAYER_CONFIG["plots"]

# Every test starts with an empty Redis: no entries, no counters.
pytestmark = pytest.mark.usefixtures("redis_server")


@pytest.fixture
def catalogue():
    """The live LAYER_CONFIG, put back as it was (same dict object) afterwards."""
    live = tile_gate.LAYER_CONFIG
    saved = copy.deepcopy(live)
    yield live
    tile_gate.LAYER_CONFIG = live
    live.clear()
    live.update(saved)


@pytest.fixture
def plot_copy_table(pg):
    """"GIS"."PLOT_ALT": the plots with other id and geometry column names, indexed like the
    plots (the extent estimate then comes from the same index boxes)."""
    pg.psql('CREATE TABLE "GIS"."PLOT_ALT" AS SELECT "ID" AS "PID", "PLOT_NO", "STATUS", '
            '"GEOMETRY" AS "SHAPE" FROM "GIS"."PLOT"; '
            'CREATE INDEX ON "GIS"."PLOT_ALT" USING gist ("SHAPE"); ANALYZE "GIS"."PLOT_ALT"')
    yield {"table": '"GIS"."PLOT_ALT"', "id_col": '"PID"', "geom_col": '"SHAPE"',
           "properties": ['"PID"', '"PLOT_NO"', '"STATUS"'], "min_zoom": 8}
    pg.psql('DROP TABLE "GIS"."PLOT_ALT"')


# ---- the routes, each as an answer that compares -------------------------------------


def tile_answer(r):
    if r.status_code != 200:
        return r.status_code, r.text
    return 200, mapbox_vector_tile.decode(r.content)


async def xyz(c, name):
    return tile_answer(await c.get("/gis/%s/%d/%d/%d.pbf" % (name, Z, X, Y)))


async def bbox(c, name):
    return tile_answer(await c.get("/gis/%s/bbox/" % name, params=AROUND))


async def zoom_info(c, name):
    r = await c.get("/gis/%s/zoom-info/" % name)
    return r.status_code, r.json()


async def centroid(c, name):
    r = await c.get("/gis/%s/" % name)
    return r.status_code, r.json()


async def layers(c, name):
    r = await c.get("/gis/layers/")
    return r.status_code, r.json()


async def health(c, name):
    r = await c.get("/gis/health/")
    return r.status_code, r.json()


async def invalidation(c, name, redis_db):
    for key in ("mvt_v8:%s:14:1:1" % name, "mvt_v8:%s:15:2:2" % name, "mvt_v8:lgas:5:0:0"):
        redis_db.set(key, b"x")
    r = await c.post("/gis/cache/invalidate/%s" % name)
    return r.status_code, r.json(), sorted(k.decode() for k in redis_db.keys("mvt_v8:*"))


ROUTES = {"xyz": xyz, "bbox": bbox, "zoom_info": zoom_info, "centroid": centroid, "layers": layers,
          "health": health, "invalidation": invalidation}


async def answer(route, c, name, redis_db):
    if route == "invalidation":
        return await invalidation(c, name, redis_db)
    return await ROUTES[route](c, name)


# ---- what each edit makes of the unedited answer -------------------------------------


def renamed(value, old, new, quoted=False):
    """`value` with the layer name `old` replaced by `new` as a key, a value, in /gis/ paths
    and, when `quoted`, between single quotes in messages."""
    if isinstance(value, dict):
        return {renamed(k, old, new, quoted): renamed(v, old, new, quoted) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return type(value)(renamed(v, old, new, quoted) for v in value)
    if isinstance(value, str):
        if value == old:
            return new
        value = value.replace("/gis/%s/" % old, "/gis/%s/" % new)
        return value.replace("'%s'" % old, "'%s'" % new) if quoted else value
    return value


def with_properties(tile, keep, rename=None):
    """The decoded tile with each feature's properties cut to `keep` (and renamed)."""
    out = copy.deepcopy(tile)
    for layer in out[1].values():
        for f in layer["features"]:
            f["properties"] = {(rename or {}).get(k, k): v for k, v in f["properties"].items() if k in keep}
    return out


def edited_json(path, value):
    """An expectation: the unedited JSON answer with data[path...] set to value."""
    def expect(base):
        out = copy.deepcopy(base)
        node = out[1]["data"]
        for key in path[:-1]:
            node = node[key]
        node[path[-1]] = value
        return out
    return expect


def same(base):
    return base


def added_layers(base):
    out = copy.deepcopy(base)
    out[1]["data"]["layers"]["plot2"] = renamed(base[1]["data"]["layers"]["plots"], "plots", "plot2")
    out[1]["data"]["total_layers"] += 1
    return out


def without_plots_layers(base):
    out = copy.deepcopy(base)
    del out[1]["data"]["layers"]["plots"]
    out[1]["data"]["total_layers"] -= 1
    return out


def health_listing(names):
    def expect(base):
        out = copy.deepcopy(base)
        out[1]["available_layers"] = names
        return out
    return expect


def unavailable_below(min_zoom):
    def expect(base):
        out = copy.deepcopy(base)
        out[1]["data"]["min_zoom"] = min_zoom
        for z in range(1, min_zoom):
            out[1]["data"]["zoom_levels"][str(z)] = {"available": False}
        return out
    return expect


def not_found(route):
    if route == "invalidation":
        detail = "Layer 'plots' not found. Valid layers: ['beacons', 'cadzones', 'districts', 'lgas']"
        # nothing is deleted: the three seeded entries stay
        return lambda base: (404, {"detail": detail},
                             sorted(["mvt_v8:plots:14:1:1", "mvt_v8:plots:15:2:2", "mvt_v8:lgas:5:0:0"]))
    if route in ("xyz", "bbox"):
        return lambda base: (404, '{"detail":"Layer \'plots\' not found"}')
    return lambda base: (404, {"detail": "Layer 'plots' not found"})


FIVE = ["plots", "beacons", "cadzones", "districts", "lgas"]
FEW_PROPERTIES = ['"PLOT_NO"', '"STATUS"']


def add_copy(cfg, table):
    cfg["plot2"] = copy.deepcopy(cfg["plots"])


def change_properties(cfg, table):
    cfg["plots"]["properties"] = list(FEW_PROPERTIES)


def change_table(cfg, table):
    cfg["plots"] = dict(table)


def raise_min_zoom(cfg, table):
    cfg["plots"]["min_zoom"] = 15


def remove(cfg, table):
    del cfg["plots"]


# edit name -> (edit, name asked for, {route: expectation from the unedited answer for "plots"})
EDITS = {
    "added": (add_copy, "plot2", {
        "xyz": lambda b: renamed(b, "plots", "plot2"),
        "bbox": lambda b: renamed(b, "plots", "plot2"),
        "zoom_info": edited_json(["layer"], "plot2"),  # the recommendations name 'plots' still
        "centroid": lambda b: renamed(b, "plots", "plot2"),
        "layers": added_layers,
        "health": health_listing(FIVE + ["plot2"]),
        "invalidation": lambda b: renamed(b, "plots", "plot2", quoted=True)}),
    "properties": (change_properties, "plots", {
        "xyz": lambda b: with_properties(b, {"PLOT_NO", "STATUS", "feature_id"}),
        "bbox": lambda b: with_properties(b, {"PLOT_NO", "STATUS", "feature_id"}),
        "zoom_info": same,
        "centroid": edited_json(["layer_config", "properties"], FEW_PROPERTIES),
        "layers": edited_json(["layers", "plots", "properties"], FEW_PROPERTIES),
        "health": same, "invalidation": same}),
    "table": (change_table, "plots", {
        "xyz": lambda b: with_properties(b, {"ID", "PLOT_NO", "STATUS", "feature_id"}, {"ID": "PID"}),
        "bbox": lambda b: with_properties(b, {"ID", "PLOT_NO", "STATUS", "feature_id"}, {"ID": "PID"}),
        "zoom_info": same,
        "centroid": edited_json(["layer_config", "properties"], ['"PID"', '"PLOT_NO"', '"STATUS"']),
        "layers": lambda b: edited_json(["layers", "plots", "table"], '"GIS"."PLOT_ALT"')(
            edited_json(["layers", "plots", "properties"], ['"PID"', '"PLOT_NO"', '"STATUS"'])(b)),
        "health": same, "invalidation": same}),
    "min_zoom": (raise_min_zoom, "plots", {
        "xyz": lambda b: (204, ""),
        "bbox": same,
        "zoom_info": unavailable_below(15),
        "centroid": edited_json(["layer_config", "min_zoom"], 15),
        "layers": edited_json(["layers", "plots", "min_zoom"], 15),
        "health": same, "invalidation": same}),
    "removed": (remove, "plots", {
        "xyz": not_found("xyz"), "bbox": not_found("bbox"), "zoom_info": not_found("zoom_info"),
        "centroid": not_found("centroid"), "layers": without_plots_layers,
        "health": health_listing(FIVE[1:]), "invalidation": not_found("invalidation")}),
}


@pytest.mark.parametrize("route", list(ROUTES))
@pytest.mark.parametrize("edit", list(EDITS))
async def test_every_route_follows_an_edit_of_the_catalogue(client, redis_server, redis_db, catalogue,
                                                            plot_copy_table, edit, route):
    apply, name, expectations = EDITS[edit]
    unedited = await answer(route, client, "plots", redis_db)
    redis_server.command("FLUSHALL")  # entries are keyed by name: start the edited run afresh

    apply(catalogue, plot_copy_table)
    edited = await answer(route, client, name, redis_db)
    assert edited == expectations[route](unedited)


async def test_a_rebound_catalogue_is_read_too(client, catalogue):
    tile_gate.LAYER_CONFIG = {"lgas": copy.deepcopy(catalogue["lgas"])}
    assert (await client.get("/gis/health/")).json()["available_layers"] == ["lgas"]
    assert (await client.get("/gis/plots/zoom-info/")).status_code == 404
    assert tile_gate.get_zoom_config(0, "plots") is not None  # missing: minimum zoom 0


# ---- the public functions ------------------------------------------------------------------------


def test_public_functions_read_the_record_when_called(catalogue):
    plots_sql, plots_config = tile_gate.generate_mvt_sql("plots", 14)
    catalogue["plot2"] = copy.deepcopy(catalogue["plots"])
    catalogue["plot2"]["min_zoom"] = 13
    sql, config = tile_gate.generate_mvt_sql("plot2", 14)
    assert sql == plots_sql.replace("'plots'", "'plot2'") and config == plots_config
    assert tile_gate.get_zoom_config(12, "plot2") is None
    assert tile_gate.get_zoom_config(13, "plot2") == tile_gate.get_zoom_config(13, "plots")
    with pytest.raises(ValueError, match="^Layer plot2 not available at zoom level 12$"):
        tile_gate.generate_mvt_sql("plot2", 12)

    catalogue["plots"]["min_zoom"] = 8.5  # compared as a number
    assert tile_gate.get_zoom_config(8, "plots") is None
    assert tile_gate.get_zoom_config(9, "plots") is not None
    del catalogue["plots"]
    assert tile_gate.get_zoom_config(0, "plots") == tile_gate.get_zoom_config(0, "roads")
    with pytest.raises(ValueError, match="^Unknown layer: plots$"):
        tile_gate.generate_mvt_sql("plots", 14)


# ---- malformed records: the exception Python meets, where it meets it ---------------------------

KEY_ERROR_TABLE = (KeyError, "'table'")
NOT_JOINABLE = (TypeError, "sequence item 0: expected str instance, int found")
MIN_ZOOM_STR = (TypeError, "'<' not supported between instances of 'int' and 'str'")
NONE_GET = (AttributeError, "'NoneType' object has no attribute 'get'")
NONE_ITEM = (TypeError, "'NoneType' object is not subscriptable")


def drop_table(record):
    del record["table"]
    return record


def int_property(record):
    record["properties"] = [1, '"ID"']
    return record


def str_min_zoom(record):
    record["min_zoom"] = "8"
    return record


def no_record(record):
    return None


# record edit -> {route: the exception, or "ok" for an answer like the unedited one's}
MALFORMED = {
    "missing table": (drop_table, {"xyz": KEY_ERROR_TABLE, "bbox": KEY_ERROR_TABLE, "centroid": KEY_ERROR_TABLE,
                                   "layers": KEY_ERROR_TABLE, "zoom_info": "ok", "health": "ok"}),
    "non-str property": (int_property, {"xyz": NOT_JOINABLE, "bbox": NOT_JOINABLE, "zoom_info": "ok",
                                        "health": "ok"}),
    "min_zoom a str": (str_min_zoom, {"xyz": MIN_ZOOM_STR, "zoom_info": MIN_ZOOM_STR, "bbox": "ok",
                                      "health": "ok"}),
    "record None": (no_record, {"xyz": NONE_GET, "zoom_info": NONE_GET, "layers": NONE_GET, "bbox": NONE_ITEM,
                                "centroid": NONE_ITEM, "health": "ok"}),
}
MALFORMED_CASES = [(m, r) for m, (_, routes) in MALFORMED.items() for r in routes]


@pytest.mark.parametrize("malformed, route", MALFORMED_CASES)
async def test_a_malformed_record_raises_what_python_raises(host_app, redis_server, redis_db, catalogue,
                                                            malformed, route):
    edit, expected = MALFORMED[malformed][0], MALFORMED[malformed][1][route]
    # Exceptions that escape a handler reach the test as they left it.
    async with httpx.AsyncClient(transport=httpx.ASGITransport(app=host_app), base_url="http://testserver") as c:
        unedited = await answer(route, c, "plots", redis_db)
        redis_server.command("FLUSHALL")
        catalogue["plots"] = edit(copy.deepcopy(catalogue["plots"]))
        if expected == "ok":
            assert await answer(route, c, "plots", redis_db) == unedited
        else:
            with pytest.raises(expected[0]) as raised:
                await answer(route, c, "plots", redis_db)
            assert str(raised.value) == expected[1]


async def test_suggestions_at_low_zoom_follow_the_records(client, catalogue, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    catalogue["lgas"]["min_zoom"] = 6
    catalogue["roads"] = dict(catalogue["cadzones"], min_zoom=1)
    del catalogue["districts"]
    r = await client.get("/gis/plots/5/0/0.pbf")
    assert r.status_code == 204
    suggestions = [rec.getMessage() for rec in caplog.records if rec.getMessage().startswith("Try these")]
    assert suggestions == ["Try these layers at zoom 5: ['cadzones', 'roads']"]


async def test_suggestion_list_meets_a_malformed_min_zoom_as_python_does(host_app, catalogue):
    catalogue["beacons"]["min_zoom"] = "12"
    async with httpx.AsyncClient(transport=httpx.ASGITransport(app=host_app), base_url="http://testserver") as c:
        with pytest.raises(TypeError, match="^'<=' not supported between instances of 'str' and 'int'$"):
            await c.get("/gis/lgas/1/0/0.pbf")
