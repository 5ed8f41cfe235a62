"""Plans that a surveyor would sign: labels that never overlap on crowded
parcels, the plan of an uncrowded parcel exactly as before, and the print
sheet (paper, true scale, title block, coordinates, schedule), read back
from what the renderer saves and from the PDF itself."""

import base64
import contextlib
import hashlib
import io
import math
import re

import matplotlib
import pypdf
import pytest
from shapely.geometry import LineString

import kavu.plots as plots
from plan_fixtures import (
    CROWDED_RINGS, IGNORE_TRANSFORM_DEPRECATION, beacon_names, convex_parcel, crowded_parcel, line_geojson, parcel,
    plan_point, polygon_geojson,
)
from plan_fixtures import no_figure_left_open, saved_figures  # noqa: F401 (fixtures)

pytestmark = IGNORE_TRANSFORM_DEPRECATION

MM_PER_PT = 25.4 / 72
PAPER_MM = {("A4", "portrait"): (210, 297), ("A4", "landscape"): (297, 210),
            ("A3", "portrait"): (297, 420), ("A3", "landscape"): (420, 297)}


def neighbour():
    return parcel(5, [(-30, -20), (-2, -20), (-2, 60), (-30, 60)], name="Plot 5")


def plan_png(records, number, roads=None):
    with contextlib.redirect_stdout(io.StringIO()):
        return plots.generate_plot(records, number, roads)


def sheet(records, number, fmt="pdf", roads=None, **kwargs):
    kwargs.setdefault("drawn_on", "2026-12-19")
    return plots.generate_plan_sheet(records, number, roads, format=fmt, **kwargs)


def sheet_record(kind):
    return convex_parcel() if kind == "convex" else crowded_parcel(kind)


# ---- labels that never overlap ------------------------------------------------------


@pytest.mark.parametrize("kind", sorted(CROWDED_RINGS))
@pytest.mark.parametrize("drawing", ["plan", "sheet"])
def test_no_two_texts_overlap_on_crowded_parcels(saved_figures, kind, drawing):
    record = crowded_parcel(kind)
    if drawing == "plan":
        plan_png([record, neighbour()], record["parcel_number"])
    else:
        sheet([record, neighbour()], record["parcel_number"], fmt="png")
    (saved,) = saved_figures.saved
    assert saved["overlaps"] == []
    # nothing was dropped to get there: every beacon keeps its name
    names = beacon_names(len(CROWDED_RINGS[kind]))
    assert set(names) <= set(saved["texts"])
    # and no text lies across the parcel's boundary line
    fig = saved["figure"]
    ax = fig.axes[0] if drawing == "plan" else fig.axes[1]
    ring = [plan_point(b["geometry"]) for b in record["boundary"]]
    boundary = LineString([tuple(p) for p in ax.transData.transform(ring + ring[:1])])
    crossing = [text for text, rect, artist in saved["rectangles"]
                if artist.axes is ax and rect.buffer(-0.5).intersects(boundary)]
    assert crossing == []


def test_crowded_names_move_and_free_ones_stay(saved_figures):
    """In the U only the labels at the foot of the notch collide; the
    others stay where the plan puts them."""
    record = crowded_parcel("U")
    plan_png([record], record["parcel_number"])
    (saved,) = saved_figures.saved
    fig = saved["figure"]
    where = {t.get_text(): t.get_position() for t in fig.axes[0].texts}
    # the outer corners' names lie on their bisectors, 6 + 1.5 * 2 paper mm out
    scale = 1000
    x, y = plan_point(record["boundary"][0]["geometry"])
    lx, ly = where["PB9050"]
    assert math.hypot(lx - x, ly - y) == pytest.approx(scale / 1000 * 9, rel=1e-9)
    assert (lx - x) < 0 and (ly - y) < 0  # south-west of the corner, outside


# The plan of parcels whose labels are all free is the plan as drawn before
# labels were ever moved: the PNG's SHA-256 as the build of main drew it,
# per matplotlib release (each release renders its own bytes).
RECT = [(0, 0), (40, 0), (40, 30), (0, 30)]
MAIN_PNG_SHA256 = {
    "3.7.5": {"rect": "634ce2f97bfdb94a82d75f0ef5b5ba83db7f062ec57f213dddbd545a39ecd001",
              "convex": "3bb6d1bef97b2483002614801141b53d466c3a5b8ac50e132ff71e2a8a866cdd"},
    "3.11.2": {"rect": "7d3b6a9c020776b0dce26f99899adc8b7faa0281fd3d049a2bfe3731be9b4bb5",
               "convex": "764bb0ab80cdf3c5c828a93e74e35e6fa411329828c4abe8d1ef6f22901961c2"},
}


def uncrowded_cases():
    roads = [{"geometry": line_geojson([(-60, -12), (80, -14)])},
             {"geometry": polygon_geojson([(60, -20), (70, -20), (70, 60), (60, 60)])}]
    return {
        "rect": ([parcel(17, RECT, ["A1", "A2", "A3", "A4"])], 17, None),
        "convex": ([convex_parcel(), parcel(18, [(-40, -10), (-6, -10), (-6, 40), (-40, 40)])], 143160, roads),
    }


@pytest.mark.parametrize("name", sorted(uncrowded_cases()))
def test_plan_without_collisions_is_the_plan_of_main(name):
    golden = MAIN_PNG_SHA256.get(matplotlib.__version__)
    if golden is None:
        pytest.skip("no PNG of main recorded for matplotlib %s" % matplotlib.__version__)
    records, number, roads = uncrowded_cases()[name]
    image64 = plan_png(records, number, roads)[0]
    assert hashlib.sha256(base64.b64decode(image64)).hexdigest() == golden[name]


# ---- the sheet: paper and true scale, read back from the PDF -------------------------


def red_outline(page):
    """The first path stroked in pure red on the page (the parcel), as
    (x, y) points in PDF points."""
    data = page.get_contents().get_data().decode("latin-1")
    start = data.index("1 0 0 RG")
    points = []
    for line in data[start:].splitlines():
        m = re.fullmatch(r"(-?[\d.]+) (-?[\d.]+) ([ml])", line.strip())
        if m:
            points.append((float(m.group(1)), float(m.group(2))))
        elif points and line.strip() == "h":
            return points
    raise AssertionError("no red outline in the page")


@pytest.mark.parametrize("kind", ["convex", "U", "40-beacon", "narrow"])
def test_pdf_page_is_its_paper_and_a_metre_is_1000_over_n_mm(kind):
    record = sheet_record(kind)
    drawn = sheet([record, neighbour()], record["parcel_number"])
    page = pypdf.PdfReader(io.BytesIO(drawn["content"])).pages[0]
    width_mm, height_mm = (float(v) * MM_PER_PT for v in page.mediabox[2:])
    assert (drawn["paper"], drawn["orientation"]) in PAPER_MM
    assert (width_mm, height_mm) == pytest.approx(PAPER_MM[drawn["paper"], drawn["orientation"]], abs=0.01)
    assert tuple(drawn["page_mm"]) == PAPER_MM[drawn["paper"], drawn["orientation"]]
    assert drawn["scale"] in (250, 500, 1000, 1500, 2000, 2500, 5000, 7500, 10000, 20000, 25000)

    outline = red_outline(page)
    ground = [plan_point(b["geometry"]) for b in record["boundary"]]
    assert len(outline) == len(ground)
    expected_mm_per_m = 1000 / drawn["scale"]
    for i in range(len(ground)):
        (ax, ay), (bx, by) = ground[i], ground[(i + 1) % len(ground)]
        (px, py), (qx, qy) = outline[i], outline[(i + 1) % len(outline)]
        metres = math.hypot(bx - ax, by - ay)
        paper_mm = math.hypot(qx - px, qy - py) * MM_PER_PT
        assert paper_mm / metres == pytest.approx(expected_mm_per_m, rel=0.005)


def test_the_map_frame_keeps_the_margin_and_the_paper_is_the_smallest_that_holds_the_scale():
    small = sheet([convex_parcel()], 143160)
    assert (small["paper"], small["scale"]) == ("A4", 500)
    for drawn in (small, sheet([crowded_parcel("40-beacon")], 143159)):
        x, y, w, h = drawn["map_frame_mm"]
        page_w, page_h = drawn["page_mm"]
        assert x >= 20 and y >= 20 and x + w <= page_w - 20 + 1e-9 and y + h <= page_h - 20 + 1e-9


# ---- the sheet's title block, coordinates and schedule -------------------------------


def test_title_block_says_what_a_plan_of_record_needs(saved_figures):
    record = convex_parcel(area=1234.5)
    drawn = sheet([record], 143160, fmt="png", lga="Kavu", district="Kavu Central")
    (saved,) = saved_figures.saved
    texts = saved["texts"]
    for expected in ("Plot 143160", "LGA: Kavu", "District: Kavu Central", "Area: 1234.50 m\u00b2",
                     "Scale: 1:%d" % drawn["scale"], "Projection: Minna / UTM zone 32N (EPSG:26332)",
                     "Datum: Minna", "Date of drawing: 2026-12-19", "Surveyor's certificate"):
        assert expected in texts
    assert drawn["format"] == "png" and drawn["content"][:8] == b"\x89PNG\r\n\x1a\n"


def test_lga_and_district_come_from_the_record_and_area_from_the_polygon_when_missing(saved_figures):
    record = convex_parcel(lga="Tarimo", district="Tarimo Hills")
    del record["area"]
    sheet([record], 143160, fmt="png")
    texts = saved_figures.saved[0]["texts"]
    assert "LGA: Tarimo" in texts and "District: Tarimo Hills" in texts
    # the pentagon's own area in EPSG:26332, to the centimetre
    (area_text,) = [t for t in texts if t.startswith("Area: ")]
    assert float(area_text.split()[1]) == pytest.approx(1586.0, abs=0.01)


def test_short_legs_are_numbered_on_the_map_and_listed_in_the_schedule(saved_figures):
    record = crowded_parcel("L")
    drawn = sheet([record], 143159, fmt="png")
    legs = drawn["schedule"]
    assert [leg["number"] for leg in legs] == list(range(1, len(legs) + 1))
    assert {(leg["from"], leg["to"]) for leg in legs} == {("PB9053", "PB9054"), ("PB9054", "PB9055")}
    assert [leg["distance"] for leg in legs] == ["4.00", "4.00"]
    fig = saved_figures.saved[0]["figure"]
    map_texts = [t.get_text() for t in fig.axes[1].texts if t.get_visible()]
    assert "1" in map_texts and "2" in map_texts
    columns = table_columns(fig)
    assert "Schedule of short legs" in [t.get_text() for t in fig.axes[0].texts]
    assert ["1", "2"] in columns and ["PB9053", "PB9054"] in columns and ["PB9054", "PB9055"] in columns
    assert ["4.00", "4.00"] in columns


def test_neighbours_and_roads_are_named_where_the_records_name_them(saved_figures):
    roads = [{"name": "Zunde Street 2", "geometry": line_geojson([(-60, -12), (90, -14)])},
             {"geometry": line_geojson([(70, -40), (70, 60)])}]
    unnamed = parcel(6, [(60, 0), (80, 0), (80, 30), (60, 30)])
    del unnamed["name"]
    sheet([convex_parcel(), neighbour(), unnamed], 143160, fmt="png", roads=roads)
    texts = saved_figures.saved[0]["texts"]
    assert "Plot 5" in texts and "Zunde Street 2" in texts
    assert "Plot 6" not in texts


def table_columns(fig):
    """The lines of every text of the sheet's page (its tables print a
    column of a table part as one text, a line a row)."""
    return [t.get_text().split("\n") for t in fig.axes[0].texts]


@pytest.mark.parametrize("kind", ["convex", "40-beacon"])
def test_coordinates_table_lists_every_beacon_in_boundary_order(saved_figures, kind):
    record = sheet_record(kind)
    drawn = sheet([record], record["parcel_number"], fmt="png")
    expected = []
    for b in record["boundary"]:
        x, y = plan_point(b["geometry"])
        expected.append({"beacon": b["beacon_name"], "easting": "%.2f" % x, "northing": "%.2f" % y})
    assert drawn["coordinates"] == expected
    # the printed columns, part after part, read row by row (the coordinates
    # come before the schedule)
    columns = table_columns(saved_figures.saved[0]["figure"])
    if ["Schedule of short legs"] in columns:
        columns = columns[:columns.index(["Schedule of short legs"])]
    names = [row["beacon"] for row in expected]
    printed = []
    for i, column in enumerate(columns):
        if column[0] in names and i + 2 < len(columns):
            printed += [{"beacon": b, "easting": e, "northing": n}
                        for b, e, n in zip(column, columns[i + 1], columns[i + 2])]
    assert printed == expected


def test_signature_and_documentation():
    import inspect
    assert str(inspect.signature(plots.generate_plan_sheet)) == (
        "(parcel_data, selected_parcel_number, road_data, columnname='parcel_number', lga=None, district=None, "
        "drawn_on=None, format='pdf', dpi=300)")
    doc = plots.generate_plan_sheet.__doc__
    assert doc.startswith("The print sheet of a parcel's survey plan.")
    for key in ('"content"', '"paper"', '"orientation"', '"page_mm"', '"scale"', '"coordinates"', '"schedule"',
                '"complete"'):
        assert key in doc


def test_a_boundary_too_long_for_any_paper_says_its_tables_are_left_out():
    ring = [(i * 3.0, (i % 2) * 2.0) for i in range(150)] + [(447, 60), (0, 60)]
    drawn = sheet([parcel(3, ring, ["B%d" % i for i in range(len(ring))])], 3, fmt="png", dpi=50)
    assert drawn["complete"] is False and (drawn["paper"], drawn["orientation"]) == ("A3", "landscape")
    assert len(drawn["coordinates"]) == 152
    assert sheet([convex_parcel()], 143160)["complete"] is True


def test_unknown_parcel_and_format_are_refused():
    with pytest.raises(ValueError, match="Parcel with parcel_number=9 not found."):
        sheet([convex_parcel()], 9)
    with pytest.raises(ValueError, match="format"):
        sheet([convex_parcel()], 143160, fmt="svg")


# ---- the sheet of a plot of the cadastre, and its routes ---------------------------------


def _postgis_beacons(pg, plot_no):
    rows = pg.psql(
        'SELECT b."BEACON_NO", ST_X(ST_Transform(b."GEOMETRY", 26332)), ST_Y(ST_Transform(b."GEOMETRY", 26332)) '
        'FROM "GIS"."PLOT_BEACON" pb JOIN "GIS"."BEACON" b ON b."ID" = pb.beacon_id '
        'JOIN "GIS"."PLOT" p ON p."ID" = pb.plot_id '
        "WHERE p.\"PLOT_NO\" = '%s' ORDER BY pb.seq" % plot_no)
    return [(name, float(e), float(n)) for name, e, n in (line.split("|") for line in rows.splitlines())]


def _postgis_place(pg, plot_no):
    """The LGA and district the plot's middle lies in, found by geometry."""
    row = pg.psql(
        'SELECT l.name, d.name FROM "GIS"."PLOT" p, "GIS"."LGAs" l, "GIS"."Districts" d '
        'WHERE ST_Contains(l.geometry, ST_PointOnSurface(p."GEOMETRY")) '
        'AND ST_Contains(d.geometry, ST_PointOnSurface(p."GEOMETRY")) '
        "AND p.\"PLOT_NO\" = '%s'" % plot_no)
    return tuple(row.split("|"))


async def test_sheet_of_a_plot_of_the_cadastre_holds_its_postgis_coordinates(db_session, pg, sample_size,
                                                                               saved_figures):
    import plans
    import sample_data

    plot_no = sample_data.known_plot_numbers(sample_size)[1]
    parcels, roads, lga, district = await plans.sheet_inputs(db_session, plot_no)
    drawn = plots.generate_plan_sheet(parcels, plot_no, roads, "parcel_number", lga, district, "2026-12-19", "png")
    beacons = _postgis_beacons(pg, plot_no)
    assert [row["beacon"] for row in drawn["coordinates"]] == [name for name, _, _ in beacons]
    for row, (_, e, n) in zip(drawn["coordinates"], beacons):
        assert abs(float(row["easting"]) - e) <= 0.01 and abs(float(row["northing"]) - n) <= 0.01
    texts = saved_figures.saved[0]["texts"]
    lines = {line for text in texts for line in text.split("\n")}
    assert {row["easting"] for row in drawn["coordinates"]} <= lines
    lga_name, district_name = _postgis_place(pg, plot_no)
    assert (lga, district) == (lga_name, district_name)
    assert "LGA: " + lga_name in texts and "District: " + district_name in texts
    # the cadastre names its neighbours and streets: some of them are on the map
    assert any(t.startswith("Plot ") and t != "Plot " + plot_no for t in texts)
    assert any(" Street " in t or " Avenue " in t for t in texts)
    assert saved_figures.saved[0]["overlaps"] == []


async def test_sheet_routes_and_the_plan_route_beside_them(sample_size):
    import database
    import httpx
    import plans
    import sample_data
    from fastapi import FastAPI

    app = FastAPI()
    plans.add_sheet_routes(app, plots)
    plans.add_plan_route(app, plots)
    plot_no = sample_data.known_plot_numbers(sample_size)[0]
    async with httpx.AsyncClient(transport=httpx.ASGITransport(app=app), base_url="http://testserver") as c:
        pdf = await c.get("/plans/%s.pdf" % plot_no)
        png = await c.get("/plans/%s.sheet.png" % plot_no)
        plan = await c.get("/plans/%s" % plot_no)
        missing = await c.get("/plans/0.pdf")
    assert pdf.status_code == 200 and pdf.headers["content-type"] == "application/pdf"
    assert pdf.headers["content-disposition"] == 'inline; filename="plan-%s.pdf"' % plot_no
    paper, orientation = pdf.headers["x-plan-paper"].split()
    page = pypdf.PdfReader(io.BytesIO(pdf.content)).pages[0]
    assert tuple(round(float(v) * MM_PER_PT) for v in page.mediabox[2:]) == PAPER_MM[paper, orientation]
    assert png.status_code == 200 and png.headers["content-type"] == "image/png"
    assert png.content[:8] == b"\x89PNG\r\n\x1a\n"
    # the plan's own answer is as it was
    assert plan.status_code == 200
    assert set(plan.json()["data"]) == {"plot_no", "page_mm", "scale", "schedule", "image_base64"}
    assert missing.status_code == 404
    assert missing.json() == {"status": "error", "message": "Plot '0' not found", "data": None}
    assert database.pool_checked_out() == 0
    await database.dispose_engine()
