"""The endpoints that describe layers, end to end on the host application:

    GET /gis/{layer_name}/zoom-info/   zoom levels 1-20 of one layer
    GET /gis/layers/                   the catalogue with its endpoint paths
    GET /gis/{layer_name}/             estimated centre, suggested tile, cached

Answers go through the host envelope {"status", "message", "data"}; refusals
are the framework's {"detail": ...}. Real PostGIS (table statistics) and Redis.
"""
import asyncio
import copy
import json
import logging
import time

import httpx
import pytest

import golden_sql
import route_timeouts
import sample_data
from helpers.utils import latlon_to_xyz, xyz_to_bbox_web_mercator

tile_gate = pytest.importorskip("kavu.tile_gate")

LOGGER = "kavu.tile_gate"

# name, table, geometry column, min_zoom, properties: the catalogue as the module starts
LAYER_CONFIG = copy.deepcopy(tile_gate.LAYER_CONFIG)
CATALOGUE = [(name, r["table"], r["geom_col"], r["min_zoom"], r["properties"]) for name, r in LAYER_CONFIG.items()]
NAMES = [c[0] for c in CATALOGUE]
BY_NAME = {c[0]: c for c in CATALOGUE}

RECOMMENDATIONS = {
    "world_view": "Use 'lgas' or 'districts' for zoom 1-6",
    "regional_view": "Use 'cadzones' for zoom 4-10",
    "detailed_view": "Use 'plots' for zoom 8+",
    "precise_view": "Use 'beacons' for zoom 12+",
}
USAGE_GUIDE = {
    "world_zoom_1_4": "Use 'lgas' layer",
    "country_zoom_5_7": "Use 'districts' or 'lgas' layer",
    "regional_zoom_6_10": "Use 'cadzones' layer",
    "local_zoom_8_14": "Use 'plots' layer",
    "detail_zoom_12_20": "Use 'beacons' layer",
}


def ordered(value):
    """Dicts as lists of pairs, recursively: equality then includes key order."""
    if isinstance(value, dict):
        return [[k, ordered(v)] for k, v in value.items()]
    if isinstance(value, list):
        return [ordered(v) for v in value]
    return value


def body_in_order(response):
    return json.loads(response.text, object_pairs_hook=lambda pairs: [[k, v] for k, v in pairs])


def success(data):
    return {"status": "success", "message": "OK", "data": data}


# Every test starts with an empty Redis: no entries, no counters.
pytestmark = pytest.mark.usefixtures("redis_server")


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelno == level)]


@pytest.fixture
async def pgc(pg):
    import asyncpg

    conn = await asyncpg.connect(pg.dsn)
    yield conn
    await conn.close()


@pytest.fixture
def statements():
    """Texts of the statements the host's sessions send, in order."""
    from sqlalchemy import event
    from sqlalchemy.engine import Engine

    seen = []

    def record(conn, cursor, statement, parameters, context, executemany):
        clause = getattr(getattr(context, "compiled", None), "statement", None)
        if clause is not None and hasattr(clause, "text"):
            seen.append(clause.text)

    event.listen(Engine, "before_cursor_execute", record)
    yield seen
    event.remove(Engine, "before_cursor_execute", record)


@pytest.fixture
def database_unreachable(monkeypatch):
    """Sessions made from now on in this test point at a port where nothing listens."""
    monkeypatch.setenv("DATABASE_URL", "postgresql+asyncpg://kavu@127.0.0.1:1/kavu")
    monkeypatch.setenv("DB_CONNECT_TIMEOUT", "2")


# ---- zoom info ---------------------------------------------------------------------------------


def expected_zoom_info(layer):
    min_zoom = BY_NAME[layer][3]
    levels = {}
    for z in range(1, 21):
        if z < min_zoom:
            levels[str(z)] = {"available": False}
            continue
        band = tile_gate.get_zoom_config(z, layer)  # the bands are the core's; here their wiring
        tolerance, limit = band["tolerance"], band["feature_limit"]
        cls = "heavy" if tolerance > 500 else "moderate" if tolerance > 100 else "light" if tolerance > 0 else "none"
        levels[str(z)] = {"available": True, "tolerance": tolerance, "feature_limit": limit, "simplification": cls}
    return {"layer": layer, "min_zoom": min_zoom, "zoom_levels": levels, "recommendations": RECOMMENDATIONS}


PLOTS_ZOOM_LEVELS = (
    [{"available": False}] * 7
    + [{"available": True, "tolerance": 250, "feature_limit": 5000, "simplification": "moderate"}]
    + [{"available": True, "tolerance": 100, "feature_limit": 8000, "simplification": "light"}] * 2
    + [{"available": True, "tolerance": 50, "feature_limit": 10000, "simplification": "light"}] * 2
    + [{"available": True, "tolerance": 10, "feature_limit": 15000, "simplification": "light"}] * 2
    + [{"available": True, "tolerance": 0, "feature_limit": 20000, "simplification": "none"}] * 2
    + [{"available": True, "tolerance": 0, "feature_limit": 30000, "simplification": "none"}] * 4
)


async def test_zoom_info_of_plots(client):
    r = await client.get("/gis/plots/zoom-info/")
    assert r.status_code == 200
    assert body_in_order(r) == ordered(success({
        "layer": "plots", "min_zoom": 8,
        "zoom_levels": {str(z): e for z, e in zip(range(1, 21), PLOTS_ZOOM_LEVELS)},
        "recommendations": RECOMMENDATIONS}))


@pytest.mark.parametrize("layer", NAMES)
async def test_zoom_info_of_every_layer_follows_the_bands_and_its_minimum(client, layer):
    r = await client.get("/gis/%s/zoom-info/" % layer)
    assert r.status_code == 200
    assert body_in_order(r) == ordered(success(expected_zoom_info(layer)))


@pytest.mark.parametrize(
    "layer, zoom, entry",
    [
        ("lgas", 1, {"available": False}),
        ("lgas", 2, {"available": True, "tolerance": 1000, "feature_limit": 2000, "simplification": "heavy"}),
        ("lgas", 4, {"available": True, "tolerance": 1000, "feature_limit": 2000, "simplification": "heavy"}),
        ("lgas", 5, {"available": True, "tolerance": 500, "feature_limit": 3000, "simplification": "moderate"}),
        ("districts", 2, {"available": False}),
        ("districts", 3, {"available": True, "tolerance": 1000, "feature_limit": 2000, "simplification": "heavy"}),
        ("cadzones", 3, {"available": False}),
        ("cadzones", 4, {"available": True, "tolerance": 1000, "feature_limit": 2000, "simplification": "heavy"}),
        ("beacons", 11, {"available": False}),
        ("beacons", 12, {"available": True, "tolerance": 50, "feature_limit": 10000, "simplification": "light"}),
        ("beacons", 20, {"available": True, "tolerance": 0, "feature_limit": 30000, "simplification": "none"}),
    ],
)
async def test_zoom_info_entries_at_the_edges(client, layer, zoom, entry):
    levels = (await client.get("/gis/%s/zoom-info/" % layer)).json()["data"]["zoom_levels"]
    assert list(levels) == [str(z) for z in range(1, 21)]
    assert levels[str(zoom)] == entry


@pytest.mark.parametrize("path, name", [
    ("/gis/layers/zoom-info/", "layers"),
    ("/gis/parcels/zoom-info/", "parcels"),
    ("/gis/PLOTS/zoom-info/", "PLOTS"),
    ("/gis/plots%20/zoom-info/", "plots "),
])
async def test_zoom_info_of_a_name_outside_the_catalogue_is_404(client, path, name):
    r = await client.get(path)
    assert r.status_code == 404
    assert r.json() == {"detail": "Layer '%s' not found" % name}


# ---- layer list ------------------------------------------------------------------------------------


def expected_layers():
    layers = {}
    for name, table, _, min_zoom, properties in CATALOGUE:
        layers[name] = {
            "name": name, "min_zoom": min_zoom, "properties": properties, "table": table,
            "endpoints": {"xyz": "/gis/" + name + "/{z}/{x}/{y}.pbf", "bbox": "/gis/%s/bbox/" % name,
                          "info": "/gis/%s/" % name, "zoom_info": "/gis/%s/zoom-info/" % name},
        }
    return {"layers": layers, "total_layers": 5, "usage_guide": USAGE_GUIDE}


async def test_layer_list_answer(client, redis_db):
    r = await client.get("/gis/layers/")
    assert r.status_code == 200
    assert r.headers["content-type"] == "application/json"
    assert body_in_order(r) == ordered(success(expected_layers()))
    # quotes of the identifiers arrive escaped inside the JSON strings
    assert '"properties":["\\"id\\"","\\"name\\""]' in r.text
    assert '"table":"\\"GIS\\".\\"LGAs\\""' in r.text
    assert redis_db.keys("*") == []  # no rate limit, no cache


async def test_layers_and_zoom_info_need_neither_redis_nor_the_database(client, redis_server, database_unreachable,
                                                                        caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    redis_server.stop()
    layers = await client.get("/gis/layers/")
    assert layers.status_code == 200
    assert body_in_order(layers) == ordered(success(expected_layers()))
    info = await client.get("/gis/beacons/zoom-info/")
    assert info.status_code == 200
    assert body_in_order(info) == ordered(success(expected_zoom_info("beacons")))
    assert messages(caplog) == []


async def test_endpoint_paths_keep_the_gis_prefix_wherever_the_router_is_mounted():
    from fastapi import FastAPI

    app = FastAPI()
    app.include_router(tile_gate.tileGate, prefix="/api/v2")
    async with httpx.AsyncClient(transport=httpx.ASGITransport(app=app), base_url="http://testserver") as c:
        r = await c.get("/api/v2/gis/layers/")
        assert (await c.get("/gis/layers/")).status_code == 404
    assert r.status_code == 200
    assert r.json() == success(expected_layers())


async def test_layer_list_is_the_same_on_every_call(client):
    answers = [(await client.get("/gis/layers/")).content for _ in range(3)]
    assert answers[0] == answers[1] == answers[2]


# ---- centroid -------------------------------------------------------------------------------------


def centroid_sql(layer):
    return golden_sql.for_layer(golden_sql.sql("centroid_plots.sql"), "plots", layer, LAYER_CONFIG)


async def estimated(pgc, layer):
    """The layer's estimated extent and its centre, asked of the database by schema, table and column."""
    _, table, geom, _, _ = BY_NAME[layer]
    schema, name = [p.strip('"') for p in table.split(".")]
    row = await pgc.fetchrow(
        "SELECT ST_Y(c) AS lat, ST_X(c) AS lon, ST_XMin(b) AS minx, ST_YMin(b) AS miny, ST_XMax(b) AS maxx, "
        "ST_YMax(b) AS maxy FROM (SELECT b, ST_Transform(ST_SetSRID(ST_Centroid(b), 3857), 4326) AS c "
        "FROM (SELECT ST_EstimatedExtent($1, $2, $3) AS b) s) t", schema, name, geom.strip('"'))
    return dict(row)


def expected_centroid(layer, est):
    tile = latlon_to_xyz(est["lat"], est["lon"], 16)
    return {
        "layer": layer,
        "centroid_wgs84": {"latitude": est["lat"], "longitude": est["lon"]},
        "extent_web_mercator": {k: est[k] for k in ("minx", "miny", "maxx", "maxy")},
        "suggested_tile": tile,
        "suggested_tile_bbox": xyz_to_bbox_web_mercator(tile["z"], tile["x"], tile["y"]),
        "tile_url": "/gis/%s/%d/%d/%d.pbf" % (layer, tile["z"], tile["x"], tile["y"]),
        "layer_config": {"min_zoom": BY_NAME[layer][3], "properties": BY_NAME[layer][4]},
    }


@pytest.mark.parametrize("layer", NAMES)
async def test_centroid_answer_and_its_cache_entry(client, redis_db, pgc, statements, layer):
    r = await client.get("/gis/%s/" % layer)
    assert r.status_code == 200
    est = await estimated(pgc, layer)
    expected = expected_centroid(layer, est)
    assert body_in_order(r) == ordered(success(expected))
    assert statements == [centroid_sql(layer)]

    key = "mvt_v8:centroid:" + layer
    assert redis_db.keys("mvt_v8:*") == [key.encode()]
    assert redis_db.get(key) == json.dumps(expected).encode()
    assert 14395 <= redis_db.ttl(key) <= 14400


async def test_centroid_lies_in_the_data_and_in_its_suggested_tile(client):
    data = (await client.get("/gis/plots/")).json()["data"]
    lat, lon = data["centroid_wgs84"]["latitude"], data["centroid_wgs84"]["longitude"]
    clon, clat = sample_data.center_lonlat("small")
    assert abs(lat - clat) < 0.0005 and abs(lon - clon) < 0.0005
    ext, data_ext = data["extent_web_mercator"], sample_data.extent_3857("small")
    assert all(type(v) is float for v in ext.values())
    assert data_ext[0] - 1 <= ext["minx"] < ext["maxx"] <= data_ext[2] + 1
    assert data_ext[1] - 1 <= ext["miny"] < ext["maxy"] <= data_ext[3] + 1
    # the suggested tile at zoom 16 holds the centre
    assert data["suggested_tile"]["z"] == 16
    x, y = sample_data.lonlat_to_3857(lon, lat)
    box = data["suggested_tile_bbox"]
    assert box["minx"] <= x <= box["maxx"] and box["miny"] <= y <= box["maxy"]
    t = data["suggested_tile"]
    assert data["tile_url"] == "/gis/plots/16/%d/%d.pbf" % (t["x"], t["y"])
    assert sample_data.tile_bounds_3857(16, t["x"], t["y"]) == pytest.approx(
        (box["minx"], box["miny"], box["maxx"], box["maxy"]), abs=1e-6)


async def test_suggested_tile_url_is_served_by_the_tile_endpoint(client):
    url = (await client.get("/gis/plots/")).json()["data"]["tile_url"]
    r = await client.get(url)
    assert r.status_code == 200
    assert r.headers["content-type"] == "application/vnd.mapbox-vector-tile"


@pytest.mark.parametrize(
    "stored, data",
    [
        (b'{"marker": "from the cache", "n": [1, 2.5]}', {"marker": "from the cache", "n": [1, 2.5]}),
        (b'"just a text"', "just a text"),
        ('{"layer": "pl\u00f6ts"}'.encode("utf-8"), {"layer": "pl\u00f6ts"}),
    ],
)
async def test_second_call_answers_from_the_cache(client, redis_db, statements, stored, data):
    first = await client.get("/gis/plots/")
    assert first.status_code == 200
    redis_db.set("mvt_v8:centroid:plots", stored)
    del statements[:]
    r = await client.get("/gis/plots/")
    assert r.status_code == 200
    assert r.json() == success(data)
    assert statements == []  # no query for a hit
    assert redis_db.get("mvt_v8:centroid:plots") == stored


async def test_second_call_repeats_the_first_answer(client, statements):
    first = await client.get("/gis/lgas/")
    second = await client.get("/gis/lgas/")
    assert second.content == first.content
    assert len(statements) == 1


@pytest.mark.parametrize("garbage", [
    b"\xff\xfe\x00 not utf-8", b"{not json", b"", b"\x00",
    b'{"latitude": NaN}',  # reads as JSON, but the answer cannot be rendered from it
])
async def test_unreadable_cache_entry_is_ignored_and_overwritten(client, redis_db, pgc, statements, caplog, garbage):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    redis_db.set("mvt_v8:centroid:districts", garbage)
    r = await client.get("/gis/districts/")
    assert r.status_code == 200
    expected = expected_centroid("districts", await estimated(pgc, "districts"))
    assert r.json() == success(expected)
    assert statements == [centroid_sql("districts")]
    assert redis_db.get("mvt_v8:centroid:districts") == json.dumps(expected).encode()
    assert 14395 <= redis_db.ttl("mvt_v8:centroid:districts") <= 14400
    assert messages(caplog) == []


@pytest.fixture
async def beacons_without_statistics(pg):
    """For the test, "GIS"."BEACON" is an empty table of the same columns, analysed.

    The real table is renamed out of the way and renamed back afterwards,
    unchanged (same rows, indexes and statistics).
    """
    import asyncpg

    admin = await asyncpg.connect(pg.dsn)
    state = """SELECT c.oid, (SELECT count(*) FROM "GIS"."BEACON"),
                      ST_EstimatedExtent('GIS', 'BEACON', 'GEOMETRY')::text
               FROM pg_class c WHERE c.oid = '"GIS"."BEACON"'::regclass"""
    before = await admin.fetchrow(state)
    try:
        async with admin.transaction():
            await admin.execute('ALTER TABLE "GIS"."BEACON" RENAME TO "BEACON_kept_aside"')
            await admin.execute('CREATE TABLE "GIS"."BEACON" (LIKE "GIS"."BEACON_kept_aside")')
        await admin.execute('ANALYZE "GIS"."BEACON"')
        yield
    finally:
        async with admin.transaction():
            await admin.execute('DROP TABLE IF EXISTS "GIS"."BEACON"')
            await admin.execute('ALTER TABLE "GIS"."BEACON_kept_aside" RENAME TO "BEACON"')
        after = await admin.fetchrow(state)
        await admin.close()
    assert tuple(after) == tuple(before) and before[2] is not None


async def test_layer_without_estimated_extent_is_a_host_404_and_is_not_cached(
        client, redis_db, statements, beacons_without_statistics):
    for _ in range(2):
        r = await client.get("/gis/beacons/")
        assert r.status_code == 404
        assert body_in_order(r) == ordered(
            {"status": "error", "message": "No valid geometry found for layer 'beacons'", "data": None})
        assert redis_db.keys("mvt_v8:*") == []
    assert statements == [centroid_sql("beacons")] * 2  # queried again on the next call


async def test_failing_centroid_query_is_500(client, pg, redis_db, caplog):
    import asyncpg
    import database

    caplog.set_level(logging.INFO, logger=LOGGER)
    admin = await asyncpg.connect(pg.dsn)
    try:
        await admin.execute('ALTER TABLE "GIS"."CadZones" RENAME TO "CadZones_gone"')
        r = await client.get("/gis/cadzones/")
    finally:
        await admin.execute('ALTER TABLE "GIS"."CadZones_gone" RENAME TO "CadZones"')
        await admin.close()
    assert r.status_code == 500
    assert r.json() == {"detail": "Database error"}
    errors = messages(caplog, logging.ERROR)
    assert len(errors) == 1 and errors[0].startswith("Error calculating centroid for cadzones: ")
    assert redis_db.keys("mvt_v8:*") == []
    assert database.pool_checked_out() == 0


async def test_database_that_does_not_answer_is_408_after_the_centroid_bound(client, redis_db, caplog, monkeypatch):
    import database

    caplog.set_level(logging.INFO, logger=LOGGER)
    # A server that accepts connections and never says a word.
    held = []

    async def silent(reader, writer):
        held.append(writer)

    server = await asyncio.start_server(silent, "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    monkeypatch.setenv("DATABASE_URL", "postgresql+asyncpg://kavu@127.0.0.1:%d/kavu" % port)
    monkeypatch.setenv("DB_CONNECT_TIMEOUT", "60")
    try:
        started = time.monotonic()
        r = await client.get("/gis/plots/")
        waited = time.monotonic() - started
    finally:
        for w in held:
            w.close()
        server.close()
        await server.wait_closed()
    assert r.status_code == 408
    assert r.json() == {"detail": "Centroid calculation timeout"}
    assert waited >= route_timeouts.SHORT["KAVU_CENTROID_TIMEOUT"] - 0.05
    assert messages(caplog, logging.ERROR) == ["Timeout calculating centroid for plots"]
    assert redis_db.keys("mvt_v8:*") == []
    assert database.pool_checked_out() == 0


async def test_with_redis_stopped_the_centroid_is_computed_with_only_the_cache_warnings(
        client, redis_server, pgc, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    redis_server.stop()
    r = await client.get("/gis/lgas/")
    assert r.status_code == 200
    assert r.json() == success(expected_centroid("lgas", await estimated(pgc, "lgas")))
    logged = messages(caplog)
    assert len(logged) == 2, logged
    assert logged[0].startswith("Cache get failed for centroid:lgas: ")
    assert logged[1].startswith("Redis does not answer: ")  # and the write is skipped
    assert messages(caplog, logging.WARNING) == logged


async def test_centroid_has_no_rate_limit(client_for, redis_db):
    c = client_for(("10.8.0.1", 1))
    codes = [(await c.get("/gis/plots/")).status_code for _ in range(45)]
    assert codes == [200] * 45
    assert redis_db.keys("rate_limit:*") == []


async def test_centroid_of_a_name_outside_the_catalogue_is_404(client, redis_db, statements):
    r = await client.get("/gis/parcels/")
    assert r.status_code == 404
    assert r.json() == {"detail": "Layer 'parcels' not found"}
    assert statements == [] and redis_db.keys("*") == []


@pytest.mark.parametrize("path, marker, sent", [("/gis/layers/", "total_layers", []),
                                                ("/gis/health/", "cache_status", ["SELECT 1"])])  # its database probe
async def test_fixed_paths_are_not_the_centroid_handler(client, redis_db, statements, path, marker, sent):
    r = await client.get(path)
    assert r.status_code == 200
    assert marker in r.text
    assert "centroid_wgs84" not in r.text
    assert statements == sent
    assert redis_db.keys("mvt_v8:centroid:*") == []


# ---- routes ------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "path, description, parameters",
    [
        ("/gis/{layer_name}/zoom-info/", "Get zoom level information for a layer.", ["layer_name"]),
        ("/gis/layers/", "Get list of available layers and their configurations.", []),
        ("/gis/{layer_name}/", "Get layer centroid and suggested tile coordinates.", ["layer_name"]),
    ],
)
def test_routes_and_their_descriptions(host_app, path, description, parameters):
    operations = host_app.openapi()["paths"][path]
    assert list(operations) == ["get"]
    op = operations["get"]
    assert op["tags"] == ["GIS Tiles"]
    assert op["description"] == description
    assert [(p["name"], p["in"], p["schema"]["type"]) for p in op.get("parameters", [])] == [
        (name, "path", "string") for name in parameters]


def test_route_order_puts_the_fixed_paths_before_the_layer_pattern(host_app):
    paths = [getattr(r, "path", None) for r in host_app.routes]
    gis = [p for p in paths if p and p.startswith("/gis/")]
    assert gis.index("/gis/layers/") < gis.index("/gis/{layer_name}/")
    assert gis.index("/gis/health/") < gis.index("/gis/{layer_name}/")
    assert gis.index("/gis/{layer_name}/zoom-info/") < gis.index("/gis/{layer_name}/")


@pytest.mark.parametrize(
    "name, parameters",
    [("get_layer_zoom_info", ["layer_name"]), ("get_available_layers", []),
     ("get_central_tile_info", ["layer_name", "db"])],
)
def test_handlers_are_coroutine_functions_bound_on_the_module(name, parameters):
    import inspect

    handler = getattr(tile_gate, name)
    assert inspect.iscoroutinefunction(handler)
    assert list(inspect.signature(handler).parameters) == parameters


@pytest.mark.parametrize("layer", ["plots", "lgas"])
async def test_zoom_info_called_directly(layer):
    response = await tile_gate.get_layer_zoom_info(layer)
    assert response.status_code == 200
    assert json.loads(bytes(response.body)) == success(expected_zoom_info(layer))

