"""Roads on the plan: clipped to the view and drawn by geometry type."""

import pytest
from shapely.geometry import GeometryCollection, LineString, MultiPolygon, Polygon, box, mapping

import kavu.plots as plots
from plan_fixtures import (
    IGNORE_TRANSFORM_DEPRECATION, line_geojson, parcel, plan_geometry, polygon_geojson, ring_3857,
)
from plan_fixtures import no_figure_left_open, rec  # noqa: F401 (fixtures)

pytestmark = IGNORE_TRANSFORM_DEPRECATION

# The plan of a 40 m by 30 m parcel at 1:500 shows x from -27.5 to 67.5 and
# y from -25 to 55 metres around the parcel's corner.
RECT = [(0, 0), (40, 0), (40, 30), (0, 30)]


def view(rec):
    (xlim,) = [c.args[0] for c in rec.of("set_xlim")]
    (ylim,) = [c.args[0] for c in rec.of("set_ylim")]
    return xlim, ylim


def road_calls(rec):
    fills = rec.of("fill", zorder=1)
    outlines = rec.of("plot", zorder=2)
    strokes = rec.of("plot", zorder=1)
    return fills, outlines, strokes


def render(roads):
    return plots.generate_plot([parcel(17, RECT, ["A", "B", "C", "D"])], 17, [{"geometry": g} for g in roads])


def test_polygon_half_inside_is_filled_and_outlined_up_to_the_border(rec):
    road = polygon_geojson([(50, -10), (120, -10), (120, 0), (50, 0)])
    render([road])
    fills, outlines, strokes = road_calls(rec)
    (fill,), (outline,) = fills, outlines
    assert strokes == []
    assert fill.kwargs == {"color": "#e6e6e6", "linewidth": 0, "zorder": 1}
    assert outline.kwargs == {"color": "#999999", "linewidth": 0.5, "zorder": 2}
    assert list(fill.args[0]) == list(outline.args[0]) and list(fill.args[1]) == list(outline.args[1])
    (x0, x1), (y0, y1) = view(rec)
    drawn = Polygon(list(zip(fill.args[0], fill.args[1])))
    expected = plan_geometry(road).intersection(box(x0, y0, x1, y1))
    assert drawn.symmetric_difference(expected).area < 1e-6
    assert drawn.bounds[2] == pytest.approx(x1)            # cut along the right edge of the view
    assert drawn.area < plan_geometry(road).area / 2


def test_line_that_leaves_and_reenters_is_drawn_as_separate_strokes(rec):
    render([line_geojson([(-10, -20), (-10, -100), (10, -100), (10, -20)])])
    fills, outlines, strokes = road_calls(rec)
    assert fills == [] and outlines == []
    assert len(strokes) == 2
    assert all(c.kwargs == {"color": "gray", "linewidth": 3, "alpha": 0.3, "zorder": 1} for c in strokes)
    _, (y0, _) = view(rec)
    for c in strokes:
        assert min(c.args[1]) == pytest.approx(y0)


def test_collection_of_a_polygon_and_a_line_gets_fill_outline_and_stroke(rec):
    road = GeometryCollection([Polygon(ring_3857([(-20, -20), (-5, -20), (-5, -10)])),
                               LineString(ring_3857([(50, 40), (60, 50)]))])
    render([mapping(road)])
    fills, outlines, strokes = road_calls(rec)
    assert (len(fills), len(outlines), len(strokes)) == (1, 1, 1)
    # Members in the order of the clipped collection.
    (x0, x1), (y0, y1) = view(rec)
    clipped = plan_geometry(mapping(road)).intersection(box(x0, y0, x1, y1))
    assert clipped.geom_type == "GeometryCollection"
    expected = []
    for member in clipped.geoms:
        expected += [("fill", 1), ("plot", 2)] if member.geom_type == "Polygon" else [("plot", 1)]
    calls = [(c.method, c.kwargs["zorder"]) for c in rec.calls if c.kwargs.get("zorder") in (1, 2)]
    assert calls == expected


def test_multipolygon_members_are_each_drawn_and_clipped(rec):
    road = MultiPolygon([Polygon(ring_3857([(-20, 35), (-10, 35), (-10, 45)])),
                         Polygon(ring_3857([(60, 35), (90, 35), (90, 45), (60, 45)])),
                         Polygon(ring_3857([(500, 500), (510, 500), (510, 510)]))])
    render([mapping(road)])
    fills, outlines, strokes = road_calls(rec)
    assert (len(fills), len(outlines), len(strokes)) == (2, 2, 0)


def test_roads_keep_input_order_and_sit_below_everything(rec):
    render([line_geojson([(-30, -5), (100, -5)]), polygon_geojson([(-30, 40), (100, 40), (100, 45), (-30, 45)])])
    drawing = [c for c in rec.calls if c.method in ("fill", "plot", "text", "add_patch", "annotate")]
    assert [c.kwargs.get("zorder") for c in drawing[:3]] == [1, 1, 2]
    assert drawing[0].method == "plot" and drawing[1].method == "fill"


@pytest.mark.parametrize("road", [
    polygon_geojson([(5000, 5000), (5050, 5000), (5050, 5050)]),     # far outside: empty
    line_geojson([(-3000, -3000), (-2000, -3000)]),
    {"type": "Point", "coordinates": ring_3857([(10, 10)])[0]},     # a point: nothing to draw
    {"type": "MultiPoint", "coordinates": ring_3857([(10, 10), (20, 20)])},
])
def test_roads_that_draw_nothing(rec, road):
    render([road])
    assert road_calls(rec) == ([], [], [])


def test_road_touching_the_view_in_one_point_draws_nothing(rec, monkeypatch):
    # In plan metres the view corner is exactly (67.5, 55).
    monkeypatch.setattr(plots, "project_geometry", lambda geometry: geometry)
    target = {"parcel_number": 17, "geometry": mapping(box(0, 0, 40, 30)), "name": "P"}
    corner = Polygon([(67.5, 55), (80, 55), (80, 70)])
    assert box(-27.5, -25, 67.5, 55).intersection(corner).geom_type == "Point"
    plots.generate_plot([target], 17, [{"geometry": mapping(corner)}])
    assert view(rec) == ((-27.5, 67.5), (-25, 55))
    assert road_calls(rec) == ([], [], [])


def test_every_road_is_projected_also_outside_the_view(monkeypatch):
    seen = []
    real = plots.project_geometry

    def project(geometry):
        seen.append(geometry.geom_type)
        return real(geometry)

    monkeypatch.setattr(plots, "project_geometry", project)
    render([line_geojson([(-3000, -3000), (-2000, -3000)]), line_geojson([(0, -5), (40, -5)])])
    assert seen[:3] == ["Polygon", "LineString", "LineString"]
