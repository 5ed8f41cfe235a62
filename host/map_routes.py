"""What the map page asks the host application besides tiles.

    GET /map/plot/{plot_no}     where a plot lies: its extent and a point inside it
                                (lon/lat), 404 when no plot has that number
    GET /map/view-counts?z=&west=&south=&east=&north=[&source=composite]
                                per layer, for the tiles of zoom z that cover the
                                view: the zoom's feature cap, how many features the
                                tiles hold and how many they would hold without it
                                (with source=composite: the cap of the layer's part
                                of a composite tile, kavu.tile_gate.COMPOSITE_SHARES)

The view counts let the legend say where a layer is thinned ("showing the
largest N of M; zoom in for all"). They must stay cheap whatever the zoom,
so a tile's count comes from the planner's statistics of the geometry column
(PostGIS's selectivity estimate of the && filter times the table's rows, one
look-up per tile) where the estimate lies well above the cap, and is counted
otherwise, with a LIMIT just above the cap: whether a tile is thinned is
exact, and the answer says "estimated" where a count is not.

Table and column names come from the layer catalogue only (the plot number is the plots'
property "PLOT_NO"); the plot number, the zoom and the view are bind parameters.
"""

import asyncio
import math
from typing import Dict, List, Optional, Tuple

import asyncpg
from fastapi import Depends, Path, Query
from sqlalchemy import exc
from sqlalchemy.ext.asyncio import AsyncSession
from sqlalchemy.sql import text

from database import get_db
from helpers.responses import api_response, api_router_response
from logger import get_logger
from plans import DATABASE_ERROR, DATABASE_UNAVAILABLE, database_unreachable

log = get_logger("kavu.host.map")

EARTH_RADIUS = 6378137.0
ORIGIN_SHIFT = math.pi * EARTH_RADIUS
SOURCE_MAXZOOM = 16      # the page overzooms z16 tiles beyond it
MAX_VIEW_TILES = 256     # a 2560 x 1440 view covers about 40 tiles of 512 px
EXACT_BELOW = 1.25       # tiles whose estimate is under this many caps are counted exactly

PLOT_NUMBER_COLUMN = '"PLOT_NO"'   # the plots' property the page labels and searches


def plot_place_sql(config):
    """Where the plot of a number lies, from the catalogue's plots record (its identifiers)."""
    return text('''
SELECT id, plot_no, ST_XMin(e) AS minx, ST_YMin(e) AS miny, ST_XMax(e) AS maxx, ST_YMax(e) AS maxy,
       ST_X(p) AS px, ST_Y(p) AS py
FROM (SELECT %(id)s AS id, %(no)s AS plot_no, ST_Transform(ST_Envelope(%(geom)s), 4326) AS e,
             ST_Transform(ST_PointOnSurface(%(geom)s), 4326) AS p
      FROM %(table)s WHERE %(no)s = :plot_no ORDER BY %(id)s LIMIT 1) s''' % {
        "id": config["id_col"], "no": PLOT_NUMBER_COLUMN, "geom": config["geom_col"], "table": config["table"]})

TABLE_ROWS_SQL = text("SELECT GREATEST(reltuples, 0) FROM pg_class WHERE oid = to_regclass(:table)")

SELECTIVITIES_SQL = text('''
SELECT _postgis_selectivity(to_regclass(:table), :column, ST_MakeEnvelope(t.minx, t.miny, t.maxx, t.maxy, 3857))
FROM unnest(CAST(:minx AS float8[]), CAST(:miny AS float8[]), CAST(:maxx AS float8[]), CAST(:maxy AS float8[]))
     WITH ORDINALITY AS t(minx, miny, maxx, maxy, i)
ORDER BY t.i''')


def lonlat_to_3857(lon: float, lat: float) -> Tuple[float, float]:
    lat = max(-85.0511287798, min(85.0511287798, lat))
    return (math.radians(lon) * EARTH_RADIUS,
            math.log(math.tan(math.pi / 4 + math.radians(lat) / 2)) * EARTH_RADIUS)


def tiles_covering(z: int, west: float, south: float, east: float, north: float) -> List[Tuple[int, int]]:
    """(x, y) of the tiles of zoom z that meet the lon/lat box, row 0 at the top."""
    n = 2 ** z
    size = 2 * ORIGIN_SHIFT / n
    (x0, y0), (x1, y1) = lonlat_to_3857(west, south), lonlat_to_3857(east, north)
    col = lambda x: min(n - 1, max(0, int(math.floor((x + ORIGIN_SHIFT) / size))))  # noqa: E731
    row = lambda y: min(n - 1, max(0, int(math.floor((ORIGIN_SHIFT - y) / size))))  # noqa: E731
    return [(x, y) for y in range(row(y1), row(y0) + 1) for x in range(col(x0), col(x1) + 1)]


def tile_envelope(z: int, x: int, y: int) -> Dict[str, float]:
    size = 2 * ORIGIN_SHIFT / 2 ** z
    return {"minx": -ORIGIN_SHIFT + x * size, "miny": ORIGIN_SHIFT - (y + 1) * size,
            "maxx": -ORIGIN_SHIFT + (x + 1) * size, "maxy": ORIGIN_SHIFT - y * size}


def feature_cap(tile_gate, layer: str, z: int, composite: bool = False) -> Optional[int]:
    """The most features a tile of the layer holds at zoom z, None below its minimum zoom; in a
    composite tile, at most the layer's share there (the first of its rows that covers z)."""
    zoom_config = tile_gate.get_zoom_config(z, layer)
    if zoom_config is None:
        return None
    cap = min(tile_gate.MAX_FEATURES_GLOBAL, zoom_config["feature_limit"])
    if composite:
        shares = [c for up_to, c in getattr(tile_gate, "COMPOSITE_SHARES", {}).get(layer, []) if z <= up_to]
        cap = min([cap] + shares[:1])
    return cap


def _bounded_count_sql(config, bound: int):
    # Identifiers from the catalogue, with their quotes; the bound is an int of ours.
    return text('SELECT count(*) FROM (SELECT 1 FROM %s WHERE %s && ST_MakeEnvelope(:minx, :miny, :maxx, :maxy, 3857) '
                'LIMIT %d) s' % (config["table"], config["geom_col"], int(bound)))


async def _tile_count(db, config, envelope, estimate: float, cap: int) -> Tuple[int, bool]:
    """(features meeting the tile, whether that is an estimate)."""
    if estimate >= EXACT_BELOW * cap:
        return int(round(estimate)), True
    bound = cap + 1  # enough to tell a thinned tile
    counted = (await db.execute(_bounded_count_sql(config, bound), envelope)).scalar_one()
    if counted >= bound:  # thinned: how many more, the estimate says
        return max(counted, int(round(estimate))), True
    return counted, False


async def _estimates(db, table: str, column: str, envelopes) -> List[float]:
    """Features meeting each envelope by the column's statistics; 0 for all when it has none."""
    rows = float((await db.execute(TABLE_ROWS_SQL, {"table": table})).scalar() or 0)
    if rows <= 0:
        return [0.0] * len(envelopes)
    arrays = {k: [e[k] for e in envelopes] for k in ("minx", "miny", "maxx", "maxy")}
    try:
        async with db.begin_nested():
            shares = (await db.execute(SELECTIVITIES_SQL, dict(arrays, table=table, column=column))).scalars().all()
    except Exception as e:  # a table never analysed has no statistics: every tile is counted
        log.info("no selectivity estimate for %s: %s" % (table, e))
        return [0.0] * len(envelopes)
    return [float(s or 0.0) * rows for s in shares]


async def _layer_counts(db, config, cap: int, z: int, tiles) -> Dict:
    envelopes = [tile_envelope(z, x, y) for x, y in tiles]
    estimates = await _estimates(db, config["table"], config["geom_col"].strip('"'), envelopes)
    shown = total = thinned_tiles = 0
    estimated = False
    for envelope, estimate in zip(envelopes, estimates):
        count, is_estimate = await _tile_count(db, config, envelope, estimate, cap)
        estimated = estimated or is_estimate
        total += count
        shown += min(count, cap)
        thinned_tiles += count > cap
    return {"cap": cap, "tiles": len(tiles), "thinned_tiles": thinned_tiles, "shown": shown,
            "in_tiles": total, "estimated": estimated}


def _not_found(plot_no):
    return api_router_response(api_response(status_code=404, message="Plot '%s' not found" % plot_no))


async def _answer(db, what, work):
    """work()'s answer, or the envelope of a database failure (503 unreachable, else 500), logged;
    the session is closed either way."""
    try:
        return await work()
    except (exc.SQLAlchemyError, asyncpg.PostgresError, asyncpg.InterfaceError, OSError, asyncio.TimeoutError) as e:
        unreachable = database_unreachable(e)
        log.error("%s: %s: %s" % (what, DATABASE_UNAVAILABLE if unreachable else DATABASE_ERROR, e))
        status, message = (503, DATABASE_UNAVAILABLE) if unreachable else (500, DATABASE_ERROR)
        return api_router_response(api_response(status_code=status, message=message))
    finally:
        try:
            await db.close()
        except Exception as e:  # a session whose connection was lost may fail to close
            log.error("%s: closing the session: %s" % (what, e))


def add_map_routes(app):
    from kavu import tile_gate

    def coordinate(limit, what, example):
        return Query(..., ge=-limit, le=limit, allow_inf_nan=False, description=what, examples=[example])

    @app.get("/map/plot/{plot_no}", tags=["Map page"])
    async def find_plot(plot_no: str = Path(..., description="The plot's number (PLOT_NO)", examples=["1375"]),
                        db: AsyncSession = Depends(get_db)):
        """Where the plot with this number lies: its extent [west, south, east, north] and a point
        inside it, in longitude and latitude; 404 when no plot has the number."""
        config = tile_gate.LAYER_CONFIG.get("plots")
        if config is None or PLOT_NUMBER_COLUMN not in config["properties"] or "\x00" in plot_no:
            return _not_found(plot_no)  # no numbered plots; or a NUL, which no text column holds

        async def work():
            row = (await db.execute(plot_place_sql(config), {"plot_no": plot_no})).first()
            if row is None:
                return _not_found(plot_no)
            return api_router_response(api_response(data={
                "plot_no": row.plot_no, "feature_id": row.id,
                "bounds": [float(row.minx), float(row.miny), float(row.maxx), float(row.maxy)],
                "point": [float(row.px), float(row.py)]}))
        return await _answer(db, "plot search for %r" % plot_no, work)

    @app.get("/map/view-counts", tags=["Map page"])
    async def view_counts(z: int = Query(..., ge=0, le=22, description="the map's zoom", examples=[13]),
                          west: float = coordinate(180, "longitude of the view's west edge", 7.40),
                          south: float = coordinate(90, "latitude of the view's south edge", 8.94),
                          east: float = coordinate(180, "longitude of the view's east edge", 7.42),
                          north: float = coordinate(90, "latitude of the view's north edge", 8.96),
                          source: str = Query("layers", pattern="^(layers|composite)$", examples=["composite"],
                                              description="the page's tiles: one source per layer, or composite"),
                          db: AsyncSession = Depends(get_db)):
        """Per layer served at zoom z: its feature cap per tile, and over the tiles of that zoom
        that cover the view (the page's source zoom, at most 16) how many features they hold
        ("shown") and how many meet them ("in_tiles"); "thinned_tiles" counts the tiles cut by
        the cap."""
        tile_z = min(z, SOURCE_MAXZOOM)
        tiles = tiles_covering(tile_z, west, south, max(west, east), max(south, north))
        if len(tiles) > MAX_VIEW_TILES:
            return api_router_response(api_response(
                status_code=400, message="View too large: %d tiles at zoom %d, at most %d"
                % (len(tiles), tile_z, MAX_VIEW_TILES)))

        async def work():
            layers = {}
            for name, config in tile_gate.LAYER_CONFIG.items():
                cap = feature_cap(tile_gate, name, tile_z, composite=source == "composite")
                if cap is not None:
                    layers[name] = await _layer_counts(db, config, cap, tile_z, tiles)
            return api_router_response(api_response(data={"zoom": tile_z, "source": source, "layers": layers}))
        return await _answer(db, "view counts at zoom %d" % tile_z, work)
