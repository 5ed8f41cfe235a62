"""The host application's services and the test infrastructure, against real servers.

Tile arithmetic, the JSON envelope (through a real FastAPI app), database
sessions on the session's PostGIS, the invariants of the loaded sample
cadastre, and the throwaway servers' promise to leave nothing behind.
"""

import base64
import hashlib
import json
import math
import os
import re
import signal
import socket
import subprocess
import sys
import time

import httpx
import pytest
from fastapi import Depends, FastAPI
from fastapi.testclient import TestClient
from sqlalchemy.ext.asyncio import AsyncSession
from sqlalchemy.sql import text

import database
import plans
import sample_data
import services
from helpers.responses import api_response, api_router_response
from helpers.utils import latlon_to_xyz, xyz_to_bbox_web_mercator

OS = math.pi * 6378137.0  # half the side of the Web Mercator square


def mercator(lat, lon):
    """Independent spherical Mercator forward formula (EPSG:3857)."""
    return (6378137.0 * math.radians(lon),
            6378137.0 * math.asinh(math.tan(math.radians(lat))))


def wait_until(cond, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


# ---------------------------------------------------------------------------
# Tile arithmetic


@pytest.mark.parametrize("z,x,y,expected", [
    (0, 0, 0, (-OS, -OS, OS, OS)),          # the whole square
    (1, 0, 0, (-OS, 0.0, 0.0, OS)),         # row 0 is the northern half
    (1, 1, 1, (0.0, -OS, OS, 0.0)),
    (2, 3, 0, (OS / 2, OS / 2, OS, OS)),
    (2, 0, 3, (-OS, -OS, -OS / 2, -OS / 2)),
])
def test_tile_envelopes_of_known_tiles(z, x, y, expected):
    bbox = xyz_to_bbox_web_mercator(z, x, y)
    assert list(bbox) == ["minx", "miny", "maxx", "maxy"]
    assert all(type(v) is float for v in bbox.values())
    assert [bbox[k] for k in ("minx", "miny", "maxx", "maxy")] == pytest.approx(expected, abs=1e-6)
    assert json.loads(json.dumps(bbox)) == bbox


def test_tile_envelopes_nest_and_abut():
    parent = xyz_to_bbox_web_mercator(15, 17057, 15554)
    kids = [xyz_to_bbox_web_mercator(16, 2 * 17057 + dx, 2 * 15554 + dy) for dx in (0, 1) for dy in (0, 1)]
    assert min(k["minx"] for k in kids) == pytest.approx(parent["minx"])
    assert max(k["maxx"] for k in kids) == pytest.approx(parent["maxx"])
    assert min(k["miny"] for k in kids) == pytest.approx(parent["miny"])
    assert max(k["maxy"] for k in kids) == pytest.approx(parent["maxy"])
    # neighbours share their edges exactly; the row below lies further south
    assert kids[0]["maxx"] == kids[2]["minx"]
    assert kids[1]["maxy"] == kids[0]["miny"]


@pytest.mark.parametrize("lat,lon,zoom,expected", [
    (0.0, 0.0, 1, (1, 1)),
    (51.5074, -0.1278, 10, (511, 340)),      # London
    (9.0765, 7.3986, 16, (34114, 31108)),   # Abuja
    (-33.8688, 151.2093, 12, (3768, 2457)),  # Sydney
    (85.0511, -180.0, 3, (0, 0)),            # top-left corner
    (-85.0511, 180.0, 3, (7, 7)),            # bottom-right corner stays inside the pyramid
    (89.9, 0.0, 4, (8, 0)),                  # beyond the square: clamped to row 0
])
def test_latlon_to_xyz_known_points(lat, lon, zoom, expected):
    tile = latlon_to_xyz(lat, lon, zoom)
    assert tile == {"z": zoom, "x": expected[0], "y": expected[1]}
    assert all(type(v) is int for v in tile.values())
    assert json.loads(json.dumps(tile)) == tile


def test_rows_count_from_the_north():
    north, south = latlon_to_xyz(60.0, 10.0, 6), latlon_to_xyz(-60.0, 10.0, 6)
    assert north["x"] == south["x"] and north["y"] < south["y"]


@pytest.mark.parametrize("lat,lon", [
    (9.0765, 7.3986), (8.95, 7.40), (0.0, 0.0), (-33.8688, 151.2093), (64.1466, -21.9426),
    (85.0, 179.999), (-85.0, -179.999), (0.00001, -0.00001),
])
@pytest.mark.parametrize("zoom", [1, 8, 16, 20])
def test_latlon_tile_envelope_holds_the_point(lat, lon, zoom):
    tile = latlon_to_xyz(lat, lon, zoom)
    bbox = xyz_to_bbox_web_mercator(tile["z"], tile["x"], tile["y"])
    mx, my = mercator(lat, lon)
    eps = 1e-6
    assert bbox["minx"] - eps <= mx <= bbox["maxx"] + eps
    assert bbox["miny"] - eps <= my <= bbox["maxy"] + eps


# ---------------------------------------------------------------------------
# JSON envelope


def _envelope_app():
    app = FastAPI()

    @app.get("/data")
    async def data_only():
        return api_router_response(api_response(data={"layers": ["plots", "lgas"], "n": 2}))

    @app.get("/data-message")
    async def data_and_message():
        return api_router_response(api_response(data={"deleted": 3}, message="Cache invalidated"))

    @app.get("/missing")
    async def not_found():
        return api_router_response(api_response(status_code=404, message="No valid geometry found"))

    return app


@pytest.mark.parametrize("path,status,body", [
    ("/data", 200, {"status": "success", "message": "OK",
                    "data": {"layers": ["plots", "lgas"], "n": 2}}),
    ("/data-message", 200, {"status": "success", "message": "Cache invalidated",
                            "data": {"deleted": 3}}),
    ("/missing", 404, {"status": "error", "message": "No valid geometry found", "data": None}),
])
def test_response_envelope_over_http(path, status, body):
    with TestClient(_envelope_app()) as c:
        r = c.get(path)
    assert r.status_code == status
    assert r.headers["content-type"] == "application/json"
    assert r.json() == body
    assert list(r.json()) == ["status", "message", "data"]


# ---------------------------------------------------------------------------
# Database sessions


async def test_get_db_yields_a_postgis_session_and_closing_twice_is_harmless():
    gen = database.get_db()
    session = await gen.__anext__()
    assert isinstance(session, AsyncSession)
    version = (await session.execute(text("SELECT postgis_version()"))).scalar_one()
    assert version.startswith("3.")
    assert database.pool_checked_out() == 1
    await session.close()                    # the handler's own close ...
    with pytest.raises(StopAsyncIteration):  # ... then the dependency's
        await gen.__anext__()
    await session.close()
    assert database.pool_checked_out() == 0
    await database.dispose_engine()


async def test_get_db_returns_the_connection_when_the_handler_fails():
    gen = database.get_db()
    session = await gen.__anext__()
    await session.execute(text("SELECT 1"))
    with pytest.raises(ZeroDivisionError):
        await gen.athrow(ZeroDivisionError())
    assert database.pool_checked_out() == 0
    await database.dispose_engine()


async def _used(session):
    await session.execute(text("SELECT 1"))


async def _used_and_closed(session):
    await session.execute(text("SELECT 1"))
    await session.commit()
    await session.close()


async def _untouched(session):
    pass


# What the handler did with its session -> whether the dependency's own close runs. A session
# that holds no connection and no objects (a cache hit) is left as it is.
@pytest.mark.parametrize("handler,closes", [(_untouched, 0), (_used_and_closed, 0), (_used, 1)],
                         ids=["untouched", "closed-by-handler", "in-transaction"])
async def test_get_db_closes_only_a_session_that_holds_something(monkeypatch, handler, closes):
    calls = []
    close = AsyncSession.close

    async def counted_close(self):
        calls.append(self)
        await close(self)

    gen = database.get_db()
    session = await gen.__anext__()
    await handler(session)
    monkeypatch.setattr(AsyncSession, "close", counted_close)
    with pytest.raises(StopAsyncIteration):
        await gen.__anext__()
    assert len(calls) == closes
    assert not session.in_transaction()
    assert database.pool_checked_out() == 0
    await database.dispose_engine()


def _db_app():
    app = FastAPI()

    @app.get("/version")
    async def version(db: AsyncSession = Depends(database.get_db)):
        v = (await db.execute(text("SELECT postgis_version()"))).scalar_one()
        await db.commit()
        await db.close()
        return {"postgis": v}

    @app.get("/boom")
    async def boom(db: AsyncSession = Depends(database.get_db)):
        await db.execute(text("SELECT 1"))
        raise RuntimeError("handler failed")

    @app.get("/count")
    async def count(db: AsyncSession = Depends(database.get_db)):
        return {"plots": (await db.execute(text('SELECT count(*) FROM "GIS"."PLOT"'))).scalar_one()}

    return app


async def test_get_db_as_a_fastapi_dependency(sample_size):
    transport = httpx.ASGITransport(app=_db_app(), raise_app_exceptions=False)
    async with httpx.AsyncClient(transport=transport, base_url="http://testserver") as c:
        r = await c.get("/version")
        assert r.status_code == 200 and r.json()["postgis"].startswith("3.")
        assert (await c.get("/boom")).status_code == 500
        counts = [await c.get("/count") for _ in range(3)]
    assert all(r.json() == {"plots": sample_data.expected_counts(sample_size)["PLOT"]} for r in counts)
    assert database.pool_checked_out() == 0
    await database.dispose_engine()


@pytest.mark.subprocess
def test_database_url_is_read_at_first_use(run_python, pg):
    # Set after import, before the first session; a plain postgresql:// URL is accepted too.
    proc = run_python("""
        import asyncio, os
        os.environ.pop("DATABASE_URL", None)
        import database
        from sqlalchemy.sql import text
        os.environ["DATABASE_URL"] = %r
        async def main():
            async with database.SessionLocal() as s:
                print((await s.execute(text("SELECT current_database()"))).scalar_one())
            print(database.get_engine().url.drivername, database.pool_checked_out())
            await database.dispose_engine()
        asyncio.run(main())
    """ % pg.dsn, check=True)
    assert proc.stdout.split() == ["kavu", "postgresql+asyncpg", "0"]


# ---------------------------------------------------------------------------
# The sample cadastre as loaded


def test_sample_row_counts(pg, sample_size):
    expected = sample_data.expected_counts(sample_size)
    got = {t: int(pg.psql('SELECT count(*) FROM "GIS"."%s"' % t)) for t in expected}
    assert got == expected
    assert set(expected) == set(sample_data.TABLES)


@pytest.mark.parametrize("what,sql", [
    ("plot outside its zone",
     'SELECT count(*) FROM "GIS"."PLOT" p LEFT JOIN "GIS"."CadZones" z ON z.name = p."CADZONE" '
     'WHERE z.id IS NULL OR NOT ST_CoveredBy(p."GEOMETRY", z.geometry)'),
    ("zone outside its district",
     'SELECT count(*) FROM "GIS"."CadZones" z JOIN "GIS"."Districts" d ON d.id = z.district_id '
     'WHERE NOT ST_CoveredBy(z.geometry, d.geometry)'),
    ("district outside its LGA",
     'SELECT count(*) FROM "GIS"."Districts" d JOIN "GIS"."LGAs" l ON l.id = d.lga_id '
     'WHERE NOT ST_CoveredBy(d.geometry, l.geometry)'),
    ("zones overlapping",
     'SELECT count(*) FROM "GIS"."CadZones" a JOIN "GIS"."CadZones" b ON a.id < b.id '
     'AND ST_Overlaps(a.geometry, b.geometry)'),
    ("plots overlapping",
     'SELECT count(*) FROM "GIS"."PLOT" a JOIN "GIS"."PLOT" b ON a."ID" < b."ID" '
     'AND a."GEOMETRY" && b."GEOMETRY" AND ST_Overlaps(a."GEOMETRY", b."GEOMETRY")'),
    ("invalid plot",
     'SELECT count(*) FROM "GIS"."PLOT" WHERE NOT ST_IsValid("GEOMETRY")'),
    ("plot on a road",
     'SELECT count(*) FROM "GIS"."PLOT" p JOIN "GIS"."ROADS" r ON p."GEOMETRY" && r.geometry '
     'AND ST_Intersects(p."GEOMETRY", r.geometry)'),
    ("beacon off its plot's boundary",
     'SELECT count(*) FROM "GIS"."PLOT_BEACON" pb JOIN "GIS"."PLOT" p ON p."ID" = pb.plot_id '
     'JOIN "GIS"."BEACON" b ON b."ID" = pb.beacon_id '
     'WHERE NOT ST_DWithin(ST_Boundary(p."GEOMETRY"), b."GEOMETRY", 0.001)'),
    ("plot whose beacons are not its vertices",
     'SELECT count(*) FROM "GIS"."PLOT" p WHERE ST_NPoints(p."GEOMETRY") - 1 <> '
     '(SELECT count(*) FROM "GIS"."PLOT_BEACON" pb WHERE pb.plot_id = p."ID") '
     'OR ST_NPoints(p."GEOMETRY") - 1 < 4'),
    ("plot area far from its EPSG:26332 area",
     'SELECT count(*) FROM "GIS"."PLOT" '
     'WHERE abs("AREA_SYSTEM" - ST_Area(ST_Transform("GEOMETRY", 26332))) > 0.001 * "AREA_SYSTEM"'),
])
def test_sample_invariants(pg, what, sql):
    assert int(pg.psql(sql)) == 0, what


def test_sample_looks_like_a_real_cadastre(pg):
    """Plots of widely spread areas, L- and U-shaped ones (their convex hull is much larger),
    parcels with many beacons and whole-block estates; streets of several widths."""
    row = pg.psql(
        'SELECT percentile_cont(0.9) WITHIN GROUP (ORDER BY "AREA_SYSTEM") '
        '     / percentile_cont(0.1) WITHIN GROUP (ORDER BY "AREA_SYSTEM"), '
        '  max("AREA_SYSTEM") / min("AREA_SYSTEM"), '
        '  count(*) FILTER (WHERE ST_Area(ST_ConvexHull("GEOMETRY")) > 1.1 * ST_Area("GEOMETRY")), '
        '  count(*) FILTER (WHERE ST_NPoints("GEOMETRY") - 1 >= 10), '
        '  count(*) FILTER (WHERE "AREA_SYSTEM" > 5000), count(*) '
        'FROM "GIS"."PLOT"').split("|")
    spread, extremes = float(row[0]), float(row[1])
    bent, many_beacons, estates, plots = (int(v) for v in row[2:])
    assert spread >= 4 and extremes >= 30, row
    assert bent >= plots // 20 and many_beacons >= plots // 50 and estates >= 1, row
    assert int(pg.psql('SELECT count(DISTINCT width_m) FROM "GIS"."ROADS"')) >= 3


def test_sample_geometry_columns_srid_and_gist_indexes(pg):
    cols = pg.psql("SELECT f_table_name, f_geometry_column, srid, type FROM geometry_columns "
                   "WHERE f_table_schema = 'GIS' ORDER BY 1").splitlines()
    assert sorted(cols) == sorted([
        "BEACON|GEOMETRY|3857|POINT", "CadZones|geometry|3857|MULTIPOLYGON",
        "Districts|geometry|3857|MULTIPOLYGON", "LGAs|geometry|3857|MULTIPOLYGON",
        "PLOT|GEOMETRY|3857|POLYGON", "ROADS|geometry|3857|LINESTRING"])
    gist = pg.psql(
        "SELECT c.relname || '.' || a.attname FROM pg_index i "
        "JOIN pg_class x ON x.oid = i.indexrelid JOIN pg_am am ON am.oid = x.relam "
        "JOIN pg_class c ON c.oid = i.indrelid JOIN pg_namespace n ON n.oid = c.relnamespace "
        "JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum = i.indkey[0] "
        "WHERE n.nspname = 'GIS' AND am.amname = 'gist'").splitlines()
    assert sorted(gist) == sorted(["BEACON.GEOMETRY", "CadZones.geometry", "Districts.geometry",
                                   "LGAs.geometry", "PLOT.GEOMETRY", "ROADS.geometry"])
    # statistics are there, so extent estimates work
    for table, col in [("PLOT", "GEOMETRY"), ("BEACON", "GEOMETRY"), ("CadZones", "geometry"),
                       ("Districts", "geometry"), ("LGAs", "geometry")]:
        assert pg.psql("SELECT ST_EstimatedExtent('GIS', '%s', '%s') IS NOT NULL" % (table, col)) == "t"


def test_sample_lies_in_the_utm_32n_area(pg):
    lon0, lat0, lon1, lat1 = sample_data.extent_lonlat("small")
    assert 6.0 <= lon0 < lon1 <= 12.0 and 4.0 <= lat0 < lat1 <= 14.0
    extent = pg.psql('SELECT ST_XMin(e), ST_YMin(e), ST_XMax(e), ST_YMax(e) FROM '
                     '(SELECT ST_Extent(geometry) AS e FROM "GIS"."LGAs") s').split("|")
    assert [float(v) for v in extent] == pytest.approx(sample_data.extent_3857("small"), abs=0.01)


def test_sample_facts_match_the_database(pg, sample_size):
    for plot_no in sample_data.known_plot_numbers(sample_size):
        f = sample_data.plot_facts(plot_no, sample_size)
        row = pg.psql('SELECT "ID", "STATUS", "AREA_SYSTEM", "GENERAL_LU", "CADZONE", "DETAIL_LU", '
                      'coalesce("file_no", \'-\'), ST_NPoints("GEOMETRY") FROM "GIS"."PLOT" '
                      'WHERE "PLOT_NO" = \'%s\'' % plot_no).split("|")
        assert [int(row[0]), row[1], float(row[2])] + row[3:7] + [int(row[7])] == [
            f["ID"], f["STATUS"], f["AREA_SYSTEM"], f["GENERAL_LU"], f["CADZONE"], f["DETAIL_LU"],
            f["file_no"] or "-", len(f["ring"])]
        names = pg.psql('SELECT string_agg(b."BEACON_NO", \',\' ORDER BY pb.seq) FROM '
                        '"GIS"."PLOT_BEACON" pb JOIN "GIS"."BEACON" b ON b."ID" = pb.beacon_id '
                        'WHERE pb.plot_id = %d' % f["ID"])
        assert names.split(",") == [b["BEACON_NO"] for b in f["beacons"]]


LAYER_TABLES = {"plots": ('"GIS"."PLOT"', '"GEOMETRY"'), "beacons": ('"GIS"."BEACON"', '"GEOMETRY"'),
                "cadzones": ('"GIS"."CadZones"', "geometry"),
                "districts": ('"GIS"."Districts"', "geometry"), "lgas": ('"GIS"."LGAs"', "geometry")}


@pytest.mark.parametrize("layer,zooms", [
    ("plots", (14, 16, 18)), ("beacons", (14, 17, 20)),
    ("cadzones", (4, 12, 16)), ("districts", (3, 10, 16)), ("lgas", (2, 8, 16)),
])
def test_known_and_empty_tiles(pg, sample_size, layer, zooms):
    table, col = LAYER_TABLES[layer]
    # ST_TileEnvelope is PostGIS's own XYZ arithmetic: it checks ours as well.
    count = ("SELECT count(*) FROM %s WHERE ST_Intersects(%s, ST_TileEnvelope(%%d, %%d, %%d))"
             % (table, col))
    tiles = [sample_data.known_tiles(sample_size)[layer]]
    tiles += [sample_data.known_tile(z, layer, sample_size) for z in zooms]
    for z, x, y in tiles:
        assert int(pg.psql(count % (z, x, y))) > 0, (layer, z, x, y)
        assert int(pg.psql(count % sample_data.empty_tile(z, sample_size))) == 0
        env = pg.psql("SELECT ST_XMin(e), ST_YMin(e), ST_XMax(e), ST_YMax(e) FROM "
                      "(SELECT ST_TileEnvelope(%d, %d, %d) AS e) s" % (z, x, y)).split("|")
        bbox = xyz_to_bbox_web_mercator(z, x, y)
        assert [float(v) for v in env] == pytest.approx(
            [bbox["minx"], bbox["miny"], bbox["maxx"], bbox["maxy"]], abs=1e-3)


@pytest.mark.subprocess
def test_sample_generation_is_deterministic(run_python):
    digest = """
        import hashlib, sample_data
        h = hashlib.sha256()
        for table, rows in sample_data.rows("small"):
            for row in rows:
                h.update(repr((table, row)).encode())
        print(h.hexdigest())
    """
    first = run_python(digest, env={"PYTHONHASHSEED": "1"}, check=True).stdout
    second = run_python(digest, env={"PYTHONHASHSEED": "2"}, check=True).stdout
    h = hashlib.sha256()
    for table, rows in sample_data.rows("small"):
        for row in rows:
            h.update(repr((table, row)).encode())
    assert first == second == h.hexdigest() + "\n"


def test_large_layout_meets_the_benchmark_sizes():
    counts = sample_data.expected_counts("large")
    assert counts["PLOT"] >= 200000 and counts["BEACON"] >= 1000000
    lay = sample_data.layout("large")
    last = sample_data.plot_facts(str(1000 + lay.plot_count), "large")
    assert last["beacons"][-1]["ID"] == counts["BEACON"]


# ---------------------------------------------------------------------------
# Survey plan inputs and route


async def test_plan_inputs_from_the_sample(db_session, pg, sample_size):
    plot_no = sample_data.known_plot_numbers(sample_size)[1]
    f = sample_data.plot_facts(plot_no, sample_size)
    parcels, roads = await plans.plan_inputs(db_session, plot_no)
    target, neighbours = parcels[0], parcels[1:]
    assert target["parcel_number"] == plot_no and target["name"] == "Plot " + plot_no
    assert target["area"] == f["AREA_SYSTEM"]
    assert target["geometry"]["type"] == "Polygon"
    assert target["geometry"]["coordinates"][0] == [list(c) for c in f["ring"]]
    boundary = target["boundary"]
    assert [b["beacon_name"] for b in boundary] == [b["BEACON_NO"] for b in f["beacons"]]
    assert [b["geometry"]["coordinates"] for b in boundary] == [[b["x"], b["y"]] for b in f["beacons"]]
    for b in boundary:
        assert re.fullmatch(r"\d{1,3}\u00b0", b["bearing_deg_to_next"])
        assert re.fullmatch(r"[0-5]\d'", b["bearing_min_to_next"])
    # the legs close the ring: their lengths add up to the perimeter in EPSG:26332
    perimeter = float(pg.psql('SELECT ST_Perimeter(ST_Transform("GEOMETRY", 26332)) '
                              'FROM "GIS"."PLOT" WHERE "PLOT_NO" = \'%s\'' % plot_no))
    assert sum(b["distance_to_next"] for b in boundary) == pytest.approx(perimeter, abs=0.05)
    # the first leg runs along the street front, due east on the ground
    assert int(boundary[0]["bearing_deg_to_next"][:-1]) in (89, 90)
    assert neighbours and plot_no not in {n["parcel_number"] for n in neighbours}
    assert all(set(n) == {"parcel_number", "geometry"} for n in neighbours)
    assert roads and all(r["geometry"]["type"] == "LineString" for r in roads)
    # without the boundary table the ring's vertices give the same legs
    rows = (await db_session.execute(plans.RING_SQL, {"id": f["ID"]})).all()
    assert [b["distance_to_next"] for b in plans._boundary(rows)] == \
        [b["distance_to_next"] for b in boundary]
    assert await plans.plan_inputs(db_session, "no-such-plot") is None


class _RecordingRenderer(object):
    """Stands in for kavu.plots while testing the route's wiring."""

    PNG = b"\x89PNG\r\n\x1a\nnot really"

    def __init__(self):
        self.calls = []

    def generate_plot(self, *args):
        import threading
        self.calls.append((threading.current_thread().name, args))
        return base64.b64encode(self.PNG).decode(), (args[5], args[6]), 500, []


@pytest.mark.parametrize("query,status", [("", 200), ("?format=png", 200),
                                          ("?width_mm=10", 422)])
async def test_plan_route(sample_size, query, status):
    renderer = _RecordingRenderer()
    app = FastAPI()
    plans.add_plan_route(app, renderer)
    plot_no = sample_data.known_plot_numbers(sample_size)[0]
    transport = httpx.ASGITransport(app=app)
    async with httpx.AsyncClient(transport=transport, base_url="http://testserver") as c:
        r = await c.get("/plans/" + plot_no + query)
        missing = await c.get("/plans/0" + query)
    assert r.status_code == status
    if status == 200:
        thread, args = renderer.calls[0]
        assert thread.startswith("plan")
        assert args[1] == plot_no and args[0][0]["parcel_number"] == plot_no
        assert args[3:] == ("parcel_number", None, 190, 160)
        if "png" in query:
            assert r.headers["content-type"] == "image/png" and r.content == renderer.PNG
        else:
            assert r.json()["data"] == {"plot_no": plot_no, "page_mm": [190, 160], "scale": 500,
                                        "schedule": [],
                                        "image_base64": base64.b64encode(renderer.PNG).decode()}
        assert missing.status_code == 404
        assert missing.json() == {"status": "error", "message": "Plot '0' not found", "data": None}
    assert database.pool_checked_out() == 0
    await database.dispose_engine()


async def test_plan_route_without_renderer():
    app = FastAPI()
    plans.add_plan_route(app, None)
    async with httpx.AsyncClient(transport=httpx.ASGITransport(app=app),
                                 base_url="http://testserver") as c:
        r = await c.get("/plans/1001")
    assert r.status_code == 503 and r.json()["status"] == "error"
    await database.dispose_engine()


# ---------------------------------------------------------------------------
# Throwaway servers leave nothing behind


def test_redis_faults_and_clean_stop():
    r = services.RedisServer()
    r.start()
    try:
        port, pid, d = r.port, r.pid, r.dir
        assert r.ping() and os.path.isdir(d)
        assert r.command("DEBUG", "SLEEP", "0") == "OK"
        r.pause()
        with socket.create_connection((r.host, port), timeout=2) as s:  # accepted ...
            s.settimeout(0.5)
            s.sendall(b"PING\r\n")
            with pytest.raises(socket.timeout):                      # ... never answered
                s.recv(16)
        r.resume()
        assert r.ping()
        r.stop()
        assert services.port_is_free(port) and not services._alive(pid) and not os.path.exists(d)
        r.start()
        assert r.port == port and r.ping() and r.pid != pid
    finally:
        r.stop()
    assert services.port_is_free(port) and not r.running


def test_postgres_stop_releases_port_processes_and_data():
    s = services.PostgresServer(postgis=False, database="scratch")
    s.start()
    try:
        port, pid, d = s.port, s.pid, s.dir
        assert s.psql("SELECT current_database()") == "scratch"
        backends = services._family(pid)
        assert pid in backends and len(backends) > 1   # postmaster and its helpers
        assert set(backends) <= set(services._family(-1, d, s._exe))
    finally:
        s.stop()
    assert services.port_is_free(port)
    assert not any(services._alive(b) for b in backends)
    assert not os.path.exists(d)
    assert all(rec.get("pid") != pid for rec in services._read_records())


@pytest.mark.subprocess
@pytest.mark.parametrize("kind", ["redis", "postgres"])
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL])
def test_servers_die_with_their_owner(kind, sig):
    code = """
import sys, time
sys.path.insert(0, %r)
import services
s = services.RedisServer() if %r == "redis" else services.PostgresServer(postgis=False)
s.start()
print(s.port, s.pid, s.dir, flush=True)
time.sleep(600)
""" % (os.path.dirname(services.__file__), kind)
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                             universal_newlines=True)
    try:
        port, pid, d = child.stdout.readline().split()
        port, pid = int(port), int(pid)
        assert services.port_accepts(port)
        child.send_signal(sig)
        child.wait(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        child.stdout.close()
    assert wait_until(lambda: services.port_is_free(port) and not services._alive(pid))
    if sig == signal.SIGTERM:
        assert not os.path.exists(d)        # stopped and cleaned up by the owner itself
    services.stop_all(quiet=True)           # reaps what a killed owner left
    assert not os.path.exists(d)


# ---------------------------------------------------------------------------
# The host app


def test_host_app_mounts_the_tile_router(host_app):
    from kavu.tile_gate import tileGate
    paths = {getattr(r, "path", None) for r in host_app.routes}
    assert {r.path for r in tileGate.routes} <= paths
    assert all(r.path.startswith("/gis/") for r in tileGate.routes)
    assert "/plans/{plot_no}" in paths


async def test_host_app_index_through_the_client_fixture(client):
    r = await client.get("/")
    assert r.status_code == 200
    assert r.json()["data"]["layers"] == "/gis/layers/"


# ---------------------------------------------------------------------------
# Logger


def test_logger_info_reaches_the_logging_configuration(caplog):
    from logger import get_logger
    log = get_logger()
    assert get_logger() is log and len(log.handlers) == 1
    with caplog.at_level("INFO"):
        log.info("Generating plot for parcel_number=17")
    assert [r.getMessage() for r in caplog.records] == ["Generating plot for parcel_number=17"]


@pytest.mark.subprocess
@pytest.mark.parametrize("configure,expected_lines", [
    ("", 1),                                          # no logging set-up: the fallback prints it
    ("logging.basicConfig(level=logging.INFO)", 1),   # root handler prints it, fallback keeps quiet
])
def test_logger_prints_once(run_python, configure, expected_lines):
    proc = run_python("""
        import logging
        %s
        from logger import get_logger
        get_logger().info("plan drawn")
    """ % configure, check=True)
    assert proc.stderr.count("plan drawn") == expected_lines
