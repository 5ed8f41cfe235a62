"""Survey plans of the host application: GET /plans/{plot_no}.

Loads the plot, its neighbours, the roads around it and its boundary from
the schema "GIS" and hands them to kavu.plots.generate_plot, which runs in
a single worker thread (it draws through pyplot's process-wide state, so
plans are rendered one at a time, off the event loop).

Every answer is the host's JSON envelope (or the PNG): a database that
cannot be reached is a 503, any other database failure a 500, each logged.
"""

import asyncio
import base64
import contextvars
import json
import math
from concurrent.futures import ThreadPoolExecutor

import asyncpg
from fastapi import Depends, Path, Query
from fastapi.responses import Response
from sqlalchemy import exc
from sqlalchemy.ext.asyncio import AsyncSession
from sqlalchemy.sql import text

from database import get_db
from helpers.responses import api_response, api_router_response
from logger import get_logger

log = get_logger("kavu.host.plans")

_plan_executor = ThreadPoolExecutor(max_workers=1, thread_name_prefix="plan")


def load_renderer():
    """kavu.plots, or None (logged) when it cannot be imported."""
    try:
        from kavu import plots
        _ = plots.generate_plot  # the renderer's entry point must be there
        return plots
    except Exception as e:  # the renderer is optional; tiles work without it
        log.warning("survey plans disabled: kavu.plots not importable: %s" % e)
        return None


NEIGHBOUR_DISTANCE_M = 60.0   # neighbours and roads drawn around a plan's parcel (3857 metres)
ROAD_DISTANCE_M = 200.0


PLOT_SQL = text('''
SELECT "ID" AS id, "PLOT_NO" AS plot_no, "AREA_SYSTEM" AS area, ST_AsGeoJSON("GEOMETRY") AS geojson
FROM "GIS"."PLOT" WHERE "PLOT_NO" = :plot_no LIMIT 1''')

NEIGHBOURS_SQL = text('''
SELECT n."PLOT_NO" AS plot_no, ST_AsGeoJSON(n."GEOMETRY") AS geojson
FROM "GIS"."PLOT" t JOIN "GIS"."PLOT" n
  ON n."GEOMETRY" && ST_Expand(t."GEOMETRY", :dist) AND n."ID" <> t."ID"
WHERE t."ID" = :id
ORDER BY n."ID"''')

ROADS_SQL = text('''
SELECT ST_AsGeoJSON(r.geometry) AS geojson
FROM "GIS"."ROADS" r, "GIS"."PLOT" t
WHERE t."ID" = :id AND r.geometry && ST_Expand(t."GEOMETRY", :dist)
ORDER BY r.id''')

# The boundary as recorded (plot -> beacons in ring order), when the database has that table.
BOUNDARY_SQL = text('''
SELECT b."BEACON_NO" AS name, ST_AsGeoJSON(b."GEOMETRY") AS geojson,
       ST_X(ST_Transform(b."GEOMETRY", 26332)) AS e, ST_Y(ST_Transform(b."GEOMETRY", 26332)) AS n
FROM "GIS"."PLOT_BEACON" pb JOIN "GIS"."BEACON" b ON b."ID" = pb.beacon_id
WHERE pb.plot_id = :id ORDER BY pb.seq''')

# Otherwise: the ring's vertices, named after the beacon found there.
RING_SQL = text('''
WITH pts AS (
  SELECT (d).path[1] AS seq, (d).geom AS g
  FROM (SELECT ST_DumpPoints(ST_ExteriorRing("GEOMETRY")) AS d FROM "GIS"."PLOT" WHERE "ID" = :id) s
)
SELECT COALESCE((SELECT b."BEACON_NO" FROM "GIS"."BEACON" b
                 WHERE b."GEOMETRY" && ST_Expand(pts.g, 0.05)
                 ORDER BY b."GEOMETRY" <-> pts.g, b."ID" LIMIT 1), 'B' || pts.seq) AS name,
       ST_AsGeoJSON(pts.g) AS geojson,
       ST_X(ST_Transform(pts.g, 26332)) AS e, ST_Y(ST_Transform(pts.g, 26332)) AS n
FROM pts WHERE pts.seq < (SELECT max(seq) FROM pts) ORDER BY pts.seq''')


def _boundary(rows):
    """Beacon records with the grid bearing and distance (EPSG:26332) to the next beacon."""
    out = []
    for i, r in enumerate(rows):
        nxt = rows[(i + 1) % len(rows)]
        de, dn = nxt.e - r.e, nxt.n - r.n
        az = math.degrees(math.atan2(de, dn)) % 360.0
        deg = int(az)
        minutes = int(round((az - deg) * 60))
        if minutes == 60:
            deg, minutes = (deg + 1) % 360, 0
        out.append({"beacon_name": r.name, "geometry": json.loads(r.geojson),
                    "bearing_deg_to_next": "%d\u00b0" % deg,
                    "bearing_min_to_next": "%02d'" % minutes,
                    "distance_to_next": round(math.hypot(de, dn), 2)})
    return out


async def _table_exists(db, name):
    r = await db.execute(text("SELECT to_regclass(:n) IS NOT NULL"), {"n": name})
    return bool(r.scalar())


async def plan_inputs(db, plot_no):
    """(parcel records, road records) for generate_plot, or None for an unknown plot.

    The first parcel record is the plot itself, with "parcel_number",
    "geometry" (GeoJSON, EPSG:3857), "name", "area" and "boundary" (beacon
    records with grid bearings and distances in EPSG:26332); the neighbours
    follow with "parcel_number" and "geometry".
    """
    target = (await db.execute(PLOT_SQL, {"plot_no": plot_no})).first()
    if target is None:
        return None
    neighbours = (await db.execute(NEIGHBOURS_SQL, {"id": target.id, "dist": NEIGHBOUR_DISTANCE_M})).all()
    roads = []
    if await _table_exists(db, '"GIS"."ROADS"'):
        roads = [{"geometry": json.loads(r.geojson)} for r in
                 (await db.execute(ROADS_SQL, {"id": target.id, "dist": ROAD_DISTANCE_M})).all()]
    sql = BOUNDARY_SQL if await _table_exists(db, '"GIS"."PLOT_BEACON"') else RING_SQL
    beacons = (await db.execute(sql, {"id": target.id})).all()
    parcels = [{"parcel_number": target.plot_no, "geometry": json.loads(target.geojson),
                "name": "Plot " + target.plot_no,
                "area": round(float(target.area), 2) if target.area is not None else 0,
                "boundary": _boundary(beacons) if beacons else []}]
    parcels += [{"parcel_number": n.plot_no, "geometry": json.loads(n.geojson)} for n in neighbours]
    return parcels, roads


DATABASE_UNAVAILABLE = "Database unavailable"
DATABASE_ERROR = "Database error"


def database_unreachable(error):
    """True for a failure to reach the database at all (refused, lost, shutting down, timed out),
    as against one the database reported for a statement."""
    if isinstance(error, (OSError, asyncio.TimeoutError, exc.OperationalError, exc.InterfaceError,
                          exc.DisconnectionError, asyncpg.PostgresConnectionError,
                          asyncpg.CannotConnectNowError, asyncpg.InterfaceError)):
        return True
    return isinstance(error, exc.DBAPIError) and error.connection_invalidated


def _envelope_schema():
    return {"type": "object", "properties": {"status": {"type": "string"}, "message": {"type": "string"},
                                             "data": {}}}


def _envelope(description, message, status="error", data=None):
    """An answer in the host's JSON envelope, with an example."""
    example = {"status": status, "message": message, "data": data}
    return {"description": description,
            "content": {"application/json": {"schema": _envelope_schema(), "example": example}}}


def _binary(media_type):
    return {media_type: {"schema": {"type": "string", "format": "binary"}}}


# Failures answer the JSON envelope whatever the format asked for.
PLAN_ERRORS = {
    404: _envelope("Plot not found", "Plot '1196x' not found"),
    500: _envelope(DATABASE_ERROR, DATABASE_ERROR),
    503: _envelope("Survey plan renderer not available, or the database cannot be reached",
                   DATABASE_UNAVAILABLE),
}

PLAN_EXAMPLE = {"plot_no": "1196", "page_mm": [190, 160], "scale": 500, "schedule": [],
                "image_base64": "iVBORw0KGgoAAAANSUhEUgAA..."}

PLAN_ANSWERS = {
    200: {"description": "The plan: base64 PNG with page size, scale and schedule (format=json), or the PNG "
                         "itself (format=png)",
          "content": {**_envelope("", "OK", "success", PLAN_EXAMPLE)["content"], **_binary("image/png")}},
    **PLAN_ERRORS,
}


def _plot_no():
    return Path(..., description="The plot number (PLOT_NO) of the parcel", examples=["1196"])


def _sheet_answers(media_type):
    def header(description, example):
        return {"description": description, "example": example, "schema": {"type": "string"}}
    return {200: {"description": "The print sheet (Content-Disposition inline, X-Plan-Paper, X-Plan-Scale)",
                  "content": _binary(media_type),
                  "headers": {"X-Plan-Paper": header("Paper and orientation", "A4 portrait"),
                              "X-Plan-Scale": header("The sheet's scale", "1:500")}},
            **PLAN_ERRORS}


async def _inputs_or_failure(db, plot_no):
    """(plan inputs or None, None), or (None, the envelope answer of a database failure)."""
    try:
        return await plan_inputs(db, plot_no), None
    except (exc.SQLAlchemyError, asyncpg.PostgresError, asyncpg.InterfaceError, OSError, asyncio.TimeoutError) as e:
        unreachable = database_unreachable(e)
        log.error("survey plan of %r: %s: %s" % (plot_no, DATABASE_UNAVAILABLE if unreachable else DATABASE_ERROR, e))
        status, message = (503, DATABASE_UNAVAILABLE) if unreachable else (500, DATABASE_ERROR)
        return None, api_router_response(api_response(status_code=status, message=message))
    finally:
        try:
            await db.close()
        except Exception as e:  # a session whose connection was lost may fail to close
            log.error("survey plan of %r: closing the session: %s" % (plot_no, e))


def add_plan_route(app, plots):
    @app.get("/plans/{plot_no}", tags=["Survey plans"], responses=PLAN_ANSWERS)
    async def get_plan(plot_no: str = _plot_no(),
                       width_mm: int = Query(190, ge=50, le=1200, description="Largest page width in mm",
                                             examples=[190]),
                       height_mm: int = Query(160, ge=50, le=1200, description="Largest page height in mm",
                                              examples=[160]),
                       format: str = Query("json", pattern="^(json|png)$",
                                           description="json: the envelope with the base64 PNG; png: the image",
                                           examples=["png"]),
                       db: AsyncSession = Depends(get_db)):
        """Survey plan of one plot: base64 PNG with page size, scale and leg schedule, or the PNG."""
        if plots is None:
            return api_router_response(api_response(status_code=503,
                                                    message="Survey plan renderer not available"))
        inputs, failure = await _inputs_or_failure(db, plot_no)
        if failure is not None:
            return failure
        if inputs is None:
            return api_router_response(api_response(status_code=404,
                                                    message="Plot '%s' not found" % plot_no))
        parcels, roads = inputs
        loop = asyncio.get_running_loop()
        # In the request's context: the drawing's trace span is the request's child.
        context = contextvars.copy_context()
        image64, page, scale, schedule = await loop.run_in_executor(
            _plan_executor, context.run, lambda: plots.generate_plot(parcels, plot_no, roads, "parcel_number",
                                                                     None, width_mm, height_mm))
        if format == "png":
            return Response(content=base64.b64decode(image64), media_type="image/png")
        return api_router_response(api_response(data={
            "plot_no": plot_no, "page_mm": list(page), "scale": scale,
            "schedule": schedule, "image_base64": image64}))


# ---- the print sheet: GET /plans/{plot_no}.pdf and /plans/{plot_no}.sheet.png ---------------

PLOT_PLACE_SQL = text('''
SELECT d.name AS district, l.name AS lga
FROM "GIS"."PLOT" p
JOIN "GIS"."CadZones" z ON z.name = p."CADZONE"
JOIN "GIS"."Districts" d ON d.id = z.district_id
JOIN "GIS"."LGAs" l ON l.id = d.lga_id
WHERE p."ID" = :id LIMIT 1''')

NAMED_ROADS_SQL = text('''
SELECT r.name AS name, ST_AsGeoJSON(r.geometry) AS geojson
FROM "GIS"."ROADS" r, "GIS"."PLOT" t
WHERE t."ID" = :id AND r.geometry && ST_Expand(t."GEOMETRY", :dist)
ORDER BY r.id''')

SHEET_MEDIA_TYPES = {"pdf": "application/pdf", "png": "image/png"}


async def sheet_inputs(db, plot_no):
    """What generate_plan_sheet reads, or None for an unknown plot: the
    records of plan_inputs with the neighbours named "Plot <number>", the
    roads with their names, and the plot's LGA and district by name (None
    where the cadastre does not say)."""
    inputs = await plan_inputs(db, plot_no)
    if inputs is None:
        return None
    parcels, _ = inputs
    plot_id = (await db.execute(PLOT_SQL, {"plot_no": plot_no})).first().id
    for n in parcels[1:]:
        n["name"] = "Plot " + n["parcel_number"]
    roads = []
    if await _table_exists(db, '"GIS"."ROADS"'):
        roads = [{"name": r.name, "geometry": json.loads(r.geojson)} for r in
                 (await db.execute(NAMED_ROADS_SQL, {"id": plot_id, "dist": ROAD_DISTANCE_M})).all()]
    lga = district = None
    if all([await _table_exists(db, '"GIS"."%s"' % t) for t in ("CadZones", "Districts", "LGAs")]):
        place = (await db.execute(PLOT_PLACE_SQL, {"id": plot_id})).first()
        if place is not None:
            lga, district = place.lga, place.district
    return parcels, roads, lga, district


def add_sheet_routes(app, plots):
    """The print sheet of a plot as PDF and as PNG at 300 dpi. Registered
    before GET /plans/{plot_no}, whose parameter would take "17.pdf" too."""

    async def sheet(plot_no, fmt, db):
        if plots is None or not hasattr(plots, "generate_plan_sheet"):
            return api_router_response(api_response(status_code=503,
                                                    message="Survey plan renderer not available"))
        try:
            inputs = await sheet_inputs(db, plot_no)
        finally:
            await db.close()
        if inputs is None:
            return api_router_response(api_response(status_code=404,
                                                    message="Plot '%s' not found" % plot_no))
        parcels, roads, lga, district = inputs
        loop = asyncio.get_running_loop()
        context = contextvars.copy_context()
        drawn = await loop.run_in_executor(
            _plan_executor, context.run, lambda: plots.generate_plan_sheet(parcels, plot_no, roads, "parcel_number",
                                                                           lga, district, None, fmt))
        filename = "plan-%s.%s" % ("".join(c for c in plot_no if c.isalnum() or c in "-_") or "plot", fmt)
        return Response(content=drawn["content"], media_type=SHEET_MEDIA_TYPES[fmt],
                        headers={"Content-Disposition": 'inline; filename="%s"' % filename,
                                 "X-Plan-Paper": "%s %s" % (drawn["paper"], drawn["orientation"]),
                                 "X-Plan-Scale": "1:%d" % drawn["scale"]})

    @app.get("/plans/{plot_no}.pdf", tags=["Survey plans"], response_class=Response,
             responses=_sheet_answers("application/pdf"))
    async def get_plan_sheet_pdf(plot_no: str = _plot_no(), db: AsyncSession = Depends(get_db)):
        """Print sheet of one plot as PDF: A4 or A3 at a true standard scale, with title block,
        beacon coordinates and the schedule of short legs."""
        return await sheet(plot_no, "pdf", db)

    @app.get("/plans/{plot_no}.sheet.png", tags=["Survey plans"], response_class=Response,
             responses=_sheet_answers("image/png"))
    async def get_plan_sheet_png(plot_no: str = _plot_no(), db: AsyncSession = Depends(get_db)):
        """The same print sheet as PNG at 300 dpi."""
        return await sheet(plot_no, "png", db)
