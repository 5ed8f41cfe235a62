"""Capped tiles when many features have the same area.

Both tile queries keep the largest features under a LIMIT. When more
features of one area lie in a tile than the limit admits, the scrambled
id decides which are kept:

* which of them are kept must not depend on the plan the database picks
  (generic or custom) or on the physical order of the rows: a grid of equal
  squares, more than the limit, is added to "GIS"."PLOT" inside a test's own
  transaction (rolled back with its session) far from the sample data; the
  same statement is rendered under both plan modes, before and after the
  rows are moved around the heap, and every render must give the same bytes;
* the kept features are an even sample of the tile, not a block of
  neighbouring ids: a grid of equal squares (bounding-box tile) and a grid of
  beacons (no area at all: the scramble is the whole order; XYZ tile) are cut
  into cells, and every cell keeps about the tile's share of its features.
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
    pg.psql('REINDEX TABLE "GIS"."PLOT"; ANALYZE "GIS"."PLOT"; REINDEX TABLE "GIS"."BEACON"; ANALYZE "GIS"."BEACON"')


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

    # The limit kept the squares first in the scrambled order, each exactly once.
    (tile,) = distinct
    assert feature_ids(tile, "plots") == sorted(scrambled(range(FIRST_ID, FIRST_ID + PER_ROW * PER_ROW))[:limit])


def scrambled(ids):
    """`ids` in the order the tile queries take features of equal area."""
    return sorted(ids, key=lambda i: (((i & 0xFFFFFFFF) * 1640531527) & 0xFFFFFFFF, i))


# ---- an even sample ------------------------------------------------------------------

BEACON_ZOOM = 12  # beacons are capped at 10000 here
BEACON_COLUMN, BEACON_ROW = COLUMN * 16, ROW * 16  # inside the empty zoom-8 tile
BEACONS_PER_ROW = 150  # 22 500 beacons, more than twice the cap
CELLS = 8  # the fixture's grid is cut into CELLS x CELLS cells


async def add_beacon_grid(session):
    b = xyz_to_bbox_web_mercator(BEACON_ZOOM, BEACON_COLUMN, BEACON_ROW)
    step = (b["maxx"] - b["minx"]) / (BEACONS_PER_ROW + 1)
    await session.execute(text(
        'INSERT INTO "GIS"."BEACON" ("ID", "BEACON_NO", "STATUS", "GEOMETRY") '
        "SELECT {first} + i, 'TIE-' || i, 'tie', "
        "       ST_SetSRID(ST_MakePoint({x0} + (i % {n} + 1) * {step}, {y0} + (i / {n} + 1) * {step}), 3857) "
        "FROM generate_series(0, {n} * {n} - 1) AS i".format(first=FIRST_ID, x0=b["minx"], y0=b["miny"],
                                                             n=BEACONS_PER_ROW, step=step)))


def cell_shares(kept_ids, per_row, cap):
    """Per cell of the fixture's grid: the features kept there over its features, relative to
    the tile's kept share (1.0: the cell keeps exactly the tile's share)."""
    kept, total = {}, {}
    for i in range(per_row * per_row):
        cell = (i // per_row * CELLS // per_row, i % per_row * CELLS // per_row)
        total[cell] = total.get(cell, 0) + 1
        kept.setdefault(cell, 0)
    for fid in kept_ids:
        i = fid - FIRST_ID
        kept[i // per_row * CELLS // per_row, i % per_row * CELLS // per_row] += 1
    share = cap / (per_row * per_row)
    return {cell: kept[cell] / total[cell] / share for cell in total}


EVEN_CASES = {
    # route: (layer, features per grid row, the cap, the bound on each cell's relative share)
    "xyz beacons": ("beacons", BEACONS_PER_ROW, 10000, 0.1),
    "bbox plots": ("plots", PER_ROW, 1000, 0.35),
}


@pytest.mark.parametrize("case", sorted(EVEN_CASES))
async def test_a_capped_tile_keeps_an_even_sample_of_its_area(plot_table_restored, db_session, client, redis_server,
                                                             case):
    layer, per_row, cap, bound = EVEN_CASES[case]
    if layer == "beacons":
        sql, config = tg.generate_mvt_sql("beacons", BEACON_ZOOM)
        assert config["feature_limit"] == cap
        b = xyz_to_bbox_web_mercator(BEACON_ZOOM, BEACON_COLUMN, BEACON_ROW)
        params = {"min_x": b["minx"], "min_y": b["miny"], "max_x": b["maxx"], "max_y": b["maxy"]}
        await add_beacon_grid(db_session)
    else:
        sql = await bbox_statement(client)
        params = dict(envelope(), max_features=cap)
        await add_equal_squares(db_session)

    first, second = [bytes((await db_session.execute(text(sql), params)).scalar_one()) for _ in range(2)]
    assert first == second
    kept = feature_ids(first, layer)
    assert len(kept) == cap
    shares = cell_shares(kept, per_row, cap)
    assert all(abs(s - 1) <= bound for s in shares.values()), sorted(shares.items(), key=lambda kv: kv[1])[:3]
    # Against a cut by plain id order, which leaves most cells empty.
    by_id = cell_shares(range(FIRST_ID, FIRST_ID + cap), per_row, cap)
    assert sum(1 for s in by_id.values() if s == 0) > len(by_id) // 3
