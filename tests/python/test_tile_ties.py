"""Tiles stay byte-identical when many features have the same area.

Both tile queries keep the largest features under a LIMIT. When more
features of one area lie in a tile than the limit admits, which of them
are kept must not depend on the plan the database picks (generic or
custom) or on the physical order of the rows. A grid of equal squares,
more than the limit, is added to "GIS"."PLOT" inside a test's own
transaction (rolled back with its session) far from the sample data; the
same statement is rendered under both plan modes, before and after the
rows are moved around the heap, and every render must give the same bytes.
"""

import mapbox_vector_tile
import pytest
from sqlalchemy.sql import text

from helpers.utils import xyz_to_bbox_web_mercator

tg = pytest.importorskip("kavu.tile_gate")

# An empty zoom-8 tile, far from the sample cadastre.
ZOOM, COLUMN, ROW = 8, 10, 100
FIRST_ID = 9000000
SIDE = 400  # metres; integer corners, so every square has exactly the same area
PER_ROW = 75  # 75 x 75 = 5625 squares, more than the zoom-8 limit of 5000


def envelope():
    b = xyz_to_bbox_web_mercator(ZOOM, COLUMN, ROW)
    return {"min_x": b["minx"], "min_y": b["miny"], "max_x": b["maxx"], "max_y": b["maxy"]}


async def add_equal_squares(session):
    box = envelope()
    x0, y0 = int(box["min_x"]) + 1000, int(box["min_y"]) + 1000
    step = SIDE + 100
    await session.execute(text(
        'INSERT INTO "GIS"."PLOT" ("ID", "PLOT_NO", "STATUS", "GEOMETRY") '
        "SELECT {first} + i, 'TIE-' || i, 'tie', "
        "       ST_MakeEnvelope({x0} + (i % {n}) * {step}, {y0} + (i / {n}) * {step}, "
        "                       {x0} + (i % {n}) * {step} + {side}, {y0} + (i / {n}) * {step} + {side}, 3857) "
        "FROM generate_series(0, {n} * {n} - 1) AS i".format(first=FIRST_ID, x0=x0, y0=y0, n=PER_ROW, step=step,
                                                             side=SIDE)))


async def shuffle_heap(session):
    """New row versions for two thirds of the squares: they move to the end of the heap."""
    await session.execute(text('UPDATE "GIS"."PLOT" SET "STATUS" = "STATUS" '
                               'WHERE "ID" >= :first AND "ID" % 3 <> 0'),
                          {"first": FIRST_ID})


async def render(session, sql, params, plan_mode):
    await session.execute(text("SET LOCAL plan_cache_mode = " + plan_mode))
    tiles = set()
    for _ in range(7):  # past the five runs after which PostgreSQL may switch plans
        result = await session.execute(text(sql), params)
        tiles.add(bytes(result.scalar_one()))
    return tiles


async def bbox_statement(client):
    """The bounding-box tile statement exactly as the endpoint sends it (plots, unsimplified)."""
    from sqlalchemy import event
    from sqlalchemy.engine import Engine

    seen = []

    def record(conn, cursor, statement, parameters, context, executemany):
        clause = getattr(getattr(context, "compiled", None), "statement", None)
        if clause is not None and "ST_AsMVT" in getattr(clause, "text", ""):
            seen.append(clause.text)

    b = envelope()
    event.listen(Engine, "before_cursor_execute", record)
    try:
        r = await client.get("/gis/plots/bbox/", params={"minx": b["min_x"], "miny": b["min_y"], "maxx": b["max_x"],
                                                         "maxy": b["max_y"], "srid": 3857})
    finally:
        event.remove(Engine, "before_cursor_execute", record)
    assert r.status_code == 204  # nothing committed lies in that tile
    assert len(seen) == 1
    return seen[0]


def feature_ids(tile, layer):
    return sorted(f["properties"]["feature_id"] for f in mapbox_vector_tile.decode(tile)[layer]["features"])


@pytest.fixture
def plot_table_restored(pg):
    """The squares are rolled back, but the spatial index keeps the box it grew to (the
    estimated extent of the layer reads it) and the statistics may have been gathered
    meanwhile: both are made anew from the table's rows afterwards."""
    yield
    pg.psql('REINDEX TABLE "GIS"."PLOT"; ANALYZE "GIS"."PLOT"')


@pytest.mark.parametrize("route", ["xyz", "bbox"])
async def test_equal_areas_render_the_same_bytes_under_any_plan_and_row_order(plot_table_restored, db_session, client,
                                                                             redis_server, route):
    if route == "xyz":
        sql, config = tg.generate_mvt_sql("plots", ZOOM)
        params, limit = envelope(), config["feature_limit"]
    else:
        sql, limit = await bbox_statement(client), 1000
        params = dict(envelope(), max_features=limit)
    await add_equal_squares(db_session)

    renders = {}
    for order in ("inserted", "shuffled"):
        if order == "shuffled":
            await shuffle_heap(db_session)
        for mode in ("force_custom_plan", "force_generic_plan"):
            renders[order, mode] = await render(db_session, sql, params, mode)
    distinct = set().union(*renders.values())
    assert len(distinct) == 1, {k: len(v) for k, v in renders.items()}

    # The limit kept the squares of the lowest ids, each exactly once.
    (tile,) = distinct
    assert feature_ids(tile, "plots") == list(range(FIRST_ID, FIRST_ID + limit))
