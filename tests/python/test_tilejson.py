"""GET /gis/{layer_name}/tilejson.json (and metadata.json, where GDAL looks):
the TileJSON 3.0.0 document of a layer, on real PostGIS, Redis and routing.
"""
import json

import httpx
import mapbox_vector_tile
import pytest

import sample_data
from live_app import live_app  # noqa: F401  (fixture)
from test_catalogue_edits import catalogue, plot_copy_table  # noqa: F401  (fixtures)

tile_gate = pytest.importorskip("kavu.tile_gate")

pytestmark = pytest.mark.usefixtures("redis_server")

LAYERS = ["plots", "beacons", "cadzones", "districts", "lgas"]
MVT_TYPES = {int: "Number", float: "Number", bool: "Boolean", str: "String"}


def unquoted(identifier):
    return identifier.strip('"')


async def estimated_extent_lonlat(pg, layer):
    """The layer's extent as the table statistics estimate it, in WGS84.

    An estimate, not the rows' extent: other tests add and remove features,
    and what the statistics saw of them shows here until the next ANALYZE.
    """
    import asyncpg

    record = tile_gate.LAYER_CONFIG[layer]
    schema, table = [part.strip('"') for part in record["table"].split('"."')]
    conn = await asyncpg.connect(pg.dsn)
    try:
        row = await conn.fetchrow(
            "SELECT ST_XMin(b), ST_YMin(b), ST_XMax(b), ST_YMax(b) FROM (SELECT ST_Transform(ST_SetSRID("
            "ST_EstimatedExtent($1, $2, $3)::geometry, 3857), 4326) AS b) s",
            schema, table, record["geom_col"].strip('"'))
    finally:
        await conn.close()
    return list(row)


@pytest.mark.parametrize("layer", LAYERS)
@pytest.mark.parametrize("document", ["tilejson.json", "metadata.json"])
async def test_document_of_each_layer(client, pg, layer, document):
    r = await client.get("/gis/%s/%s" % (layer, document))
    assert r.status_code == 200
    assert r.headers["content-type"] == "application/json"
    doc = r.json()
    record = tile_gate.LAYER_CONFIG[layer]
    assert list(doc) == ["tilejson", "tiles", "name", "scheme", "minzoom", "maxzoom", "bounds", "center",
                         "vector_layers"]
    assert doc["tilejson"] == "3.0.0"
    assert doc["tiles"] == ["http://testserver/gis/%s/{z}/{x}/{y}.pbf" % layer]
    assert (doc["name"], doc["scheme"], doc["minzoom"], doc["maxzoom"]) == (layer, "xyz", record["min_zoom"], 20)
    assert doc["bounds"] == pytest.approx(await estimated_extent_lonlat(pg, layer), abs=1e-9)
    west, south, east, north = doc["bounds"]
    lon, lat, zoom = doc["center"]
    assert west < lon < east and south < lat < north
    # the centre the centroid route gives
    centroid = (await client.get("/gis/%s/" % layer)).json()["data"]["centroid_wgs84"]
    assert [lon, lat] == pytest.approx([centroid["longitude"], centroid["latitude"]], abs=1e-9)
    assert record["min_zoom"] <= zoom <= 20
    [vector_layer] = doc["vector_layers"]
    assert list(vector_layer) == ["id", "fields", "minzoom", "maxzoom"]
    assert (vector_layer["id"], vector_layer["minzoom"], vector_layer["maxzoom"]) == (layer, record["min_zoom"], 20)
    assert list(vector_layer["fields"]) == [unquoted(p) for p in record["properties"]] + ["feature_id"]


@pytest.mark.parametrize("layer", LAYERS)
async def test_field_types_are_those_the_tiles_carry(client, layer):
    fields = (await client.get("/gis/%s/tilejson.json" % layer)).json()["vector_layers"][0]["fields"]
    z, x, y = sample_data.known_tiles("small")[layer]
    tile = mapbox_vector_tile.decode((await client.get("/gis/%s/%d/%d/%d.pbf" % (layer, z, x, y))).content)
    seen = {}
    for feature in tile[layer]["features"]:
        for name, value in feature["properties"].items():
            seen.setdefault(name, set()).add(MVT_TYPES[type(value)])
    assert seen, "the known tile holds features"
    assert set(seen) <= set(fields)
    assert seen == {name: {fields[name]} for name in seen}


async def test_cached_template_holds_no_url_and_each_request_gets_its_own(client, redis_db):
    first = await client.get("/gis/plots/tilejson.json")
    entry = redis_db.get("mvt_v8:plots:tilejson")
    assert 14000 < redis_db.ttl("mvt_v8:plots:tilejson") <= 14400
    assert json.loads(entry)["tiles"] == []
    # A cached template is served as it is, with the URL of this request.
    marked = entry.replace(b'"name":"plots"', b'"name":"from the cache"')
    redis_db.set("mvt_v8:plots:tilejson", marked)
    second = await client.get("/gis/plots/tilejson.json", headers={"host": "maps.example:8080"})
    assert second.json()["name"] == "from the cache"
    assert second.json()["tiles"] == ["http://maps.example:8080/gis/plots/{z}/{x}/{y}.pbf"]
    assert {k: v for k, v in second.json().items() if k not in ("name", "tiles")} == \
        {k: v for k, v in first.json().items() if k not in ("name", "tiles")}


@pytest.mark.parametrize("entry", [b"garbage", b"\xff\xfe", b'{"tilejson":"3.0.0","tiles":["http://evil/"]}'])
async def test_unreadable_cache_entry_is_recomputed_and_overwritten(client, redis_db, entry):
    redis_db.set("mvt_v8:lgas:tilejson", entry)
    r = await client.get("/gis/lgas/tilejson.json")
    assert r.status_code == 200 and r.json()["tiles"] == ["http://testserver/gis/lgas/{z}/{x}/{y}.pbf"]
    assert json.loads(redis_db.get("mvt_v8:lgas:tilejson"))["name"] == "lgas"


async def test_invalidating_a_layer_drops_its_document_only(client, redis_db):
    for layer in ("plots", "lgas"):
        assert (await client.get("/gis/%s/tilejson.json" % layer)).status_code == 200
    r = await client.post("/gis/cache/invalidate/plots")
    assert r.status_code == 200 and r.json()["data"]["deleted_count"] == 1
    assert redis_db.exists("mvt_v8:plots:tilejson") == 0
    assert redis_db.exists("mvt_v8:lgas:tilejson") == 1


async def test_with_redis_stopped_the_document_comes_from_the_database(client, redis_server):
    redis_server.stop()
    r = await client.get("/gis/beacons/tilejson.json")
    assert r.status_code == 200 and r.json()["name"] == "beacons"


@pytest.mark.parametrize("document", ["tilejson.json", "metadata.json"])
async def test_unknown_layer_is_the_layer_404(client, redis_db, document):
    r = await client.get("/gis/parcels/%s" % document)
    assert r.status_code == 404 and r.json() == {"detail": "Layer 'parcels' not found"}
    assert redis_db.keys("mvt_v8:*") == []


# ---- the tiles URL: what the request and the app's mounting say ----------------------------------


def app_variant(kind):
    from fastapi import FastAPI

    inner = FastAPI(root_path="/proxy" if kind == "root_path" else "")
    inner.include_router(tile_gate.tileGate)
    if kind == "mounted":
        outer = FastAPI()
        outer.mount("/api", inner)
        return outer, "/api"
    return inner, ""


@pytest.mark.parametrize(
    "kind, base_url, expected",
    [
        ("plain", "http://testserver", "http://testserver/gis/plots/{z}/{x}/{y}.pbf"),
        ("plain", "https://maps.example:8443", "https://maps.example:8443/gis/plots/{z}/{x}/{y}.pbf"),
        ("root_path", "http://testserver", "http://testserver/proxy/gis/plots/{z}/{x}/{y}.pbf"),
        ("mounted", "http://testserver", "http://testserver/api/gis/plots/{z}/{x}/{y}.pbf"),
    ],
)
async def test_tiles_url_follows_scheme_host_root_path_and_mount(kind, base_url, expected):
    import database

    app, prefix = app_variant(kind)
    transport = httpx.ASGITransport(app=app)
    async with httpx.AsyncClient(transport=transport, base_url=base_url) as c:
        r = await c.get(prefix + "/gis/plots/tilejson.json")
    await database.dispose_engine()
    assert r.status_code == 200 and r.json()["tiles"] == [expected]


def test_behind_a_proxy_the_forwarded_scheme_the_server_trusts_is_used(live_app):  # noqa: F811
    # uvicorn trusts X-Forwarded-* from 127.0.0.1 by default, and the request comes from there.
    with httpx.Client(base_url=live_app, timeout=30) as c:
        proxied = c.get("/gis/plots/tilejson.json", headers={"x-forwarded-proto": "https", "host": "maps.example"})
        direct = c.get("/gis/plots/tilejson.json")
    assert proxied.json()["tiles"] == ["https://maps.example/gis/plots/{z}/{x}/{y}.pbf"]
    assert direct.json()["tiles"] == [live_app + "/gis/plots/{z}/{x}/{y}.pbf"]


# ---- the catalogue as it is when the request comes ------------------------------------------------


async def test_a_layer_added_at_run_time_is_described_from_its_own_table(client, pg, catalogue,  # noqa: F811
                                                                         plot_copy_table):  # noqa: F811
    catalogue["plotalt"] = dict(plot_copy_table, min_zoom=8.5)
    doc = (await client.get("/gis/plotalt/tilejson.json")).json()
    assert (doc["name"], doc["minzoom"]) == ("plotalt", 9)  # the first whole zoom it is served at
    assert doc["tiles"] == ["http://testserver/gis/plotalt/{z}/{x}/{y}.pbf"]
    assert doc["vector_layers"][0]["fields"] == {"PID": "Number", "PLOT_NO": "String", "STATUS": "String",
                                                 "feature_id": "Number"}
    assert doc["bounds"] == pytest.approx(await estimated_extent_lonlat(pg, "plotalt"), abs=1e-9)
    del catalogue["plotalt"]
    r = await client.get("/gis/plotalt/tilejson.json")
    assert r.status_code == 404 and r.json() == {"detail": "Layer 'plotalt' not found"}


async def test_a_failing_statement_is_the_database_500_and_nothing_is_cached(client, redis_db, catalogue, caplog):  # noqa: F811
    catalogue["gone"] = dict(tile_gate.LAYER_CONFIG["plots"], table='"GIS"."NO_SUCH_TABLE"')
    r = await client.get("/gis/gone/tilejson.json")
    assert (r.status_code, r.json()) == (500, {"detail": "Database error"})
    errors = [rec.getMessage() for rec in caplog.records if rec.levelname == "ERROR" and rec.name == "kavu.tile_gate"]
    assert len(errors) == 1 and errors[0].startswith("Error describing layer gone: ")
    assert redis_db.keys("mvt_v8:*") == []
