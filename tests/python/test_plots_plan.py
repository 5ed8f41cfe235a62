"""generate_plot from the records to the base64 PNG: the result, the page,
the view, the layers, the parcel's own labels and the errors."""

import logging

import matplotlib.axes
import matplotlib.figure
import numpy as np
import pytest

import kavu.plots as plots
from plan_fixtures import (
    IGNORE_TRANSFORM_DEPRECATION, beacon, box_around, decode_png, parcel, plan_geometry, polygon_geojson,
)
from plan_fixtures import no_figure_left_open, rec  # noqa: F401 (fixtures)

pytestmark = IGNORE_TRANSFORM_DEPRECATION

RECT = [(0, 0), (40, 0), (40, 30), (0, 30)]


def target(**fields):
    return parcel(17, RECT, ["A1", "A2", "A3", "A4"], **fields)


def neighbours():
    return [
        parcel(18, [(40, 0), (80, 0), (80, 30), (40, 30)]),                       # shares an edge
        parcel(19, [(5000, 5000), (5040, 5000), (5040, 5030)]),                   # far outside
        parcel(20, [(-200, -10), (-10, -10), (-10, 40), (-200, 40)]),             # crosses the left edge
    ]


def render(records=None, number=17, roads=None, **kwargs):
    if records is None:
        records = [target()] + neighbours()
    return plots.generate_plot(records, number, roads, **kwargs)


# ---- the result ---------------------------------------------------------------------


def test_result_is_base64_png_page_scale_and_schedule():
    width, height = 190, 160
    image64, page, scale, schedule = plots.generate_plot([target()], 17, None, "parcel_number", None,
                                                         width, height)
    assert isinstance(image64, str) and "\n" not in image64 and not image64.startswith("data:")
    assert len(image64) % 4 == 0
    png = decode_png(image64)
    assert png.format == "PNG" and png.size == (2244, 1889)
    assert page == (190, 160) and page[0] is width and page[1] is height
    assert scale == 500 and type(scale) is int
    assert schedule == []


@pytest.mark.parametrize("page, pixels", [
    ((190, 160), (2244, 1889)),
    ((100, 80), (1181, 944)),
    ((150.5, 200), (1777, 2362)),
    ((297, 210), (3507, 2480)),
])
def test_page_is_the_paper_size_at_300_dpi_truncated(page, pixels):
    image64, returned, _, _ = render([target()], max_width_mm=page[0], max_height_mm=page[1])
    assert decode_png(image64).size == pixels
    assert returned == page


def test_png_shows_the_parcel_fill_inside_and_white_around(rec):
    image64, _, _, _ = render()
    png = decode_png(image64).convert("RGB")
    (xlim,) = [c.args[0] for c in rec.of("set_xlim")]
    (ylim,) = [c.args[0] for c in rec.of("set_ylim")]
    origin = plan_geometry(target()["geometry"]).bounds[:2]

    def pixel(dx, dy):
        x, y = origin[0] + dx, origin[1] + dy
        px = (x - xlim[0]) / (xlim[1] - xlim[0]) * png.size[0]
        py = (ylim[1] - y) / (ylim[1] - ylim[0]) * png.size[1]
        return png.getpixel((int(px), int(py)))

    r, g, b = pixel(8, 8)              # inside, clear of every text
    assert r == 255 and abs(g - 229.5) <= 1 and abs(b - 229.5) <= 1
    assert pixel(20, -20) == (255, 255, 255)   # below the parcel, off the roads
    assert pixel(60, 15) == (245, 245, 245)    # the neighbour to the east


def test_stdout_gets_one_line_the_scale(capsys):
    render()
    render([target()], bounding_box=box_around(1800, 100))
    assert capsys.readouterr().out == "500\n10000\n"


def test_one_log_line_per_plan_through_the_host_logger(caplog):
    with caplog.at_level(logging.INFO):
        render([target(parcel_number="P-17")], "P-17")
        render([target(PLOT_NO=17)], 17, columnname="PLOT_NO")
    messages = [r.getMessage() for r in caplog.records if r.name == plots.logger.name]
    assert messages == ["Generating plot for parcel_number=P-17", "Generating plot for PLOT_NO=17"]


def test_logger_scale_and_furniture_are_the_modules_at_call_time(monkeypatch):
    seen = []

    class Logger(object):
        def info(self, text):
            seen.append(("info", text))

    monkeypatch.setattr(plots, "logger", Logger())
    monkeypatch.setattr(plots, "get_recommended_scale", lambda *a: seen.append(("scale", a)) or 2000)
    monkeypatch.setattr(plots, "add_north_arrow", lambda *a, **k: seen.append(("arrow", a, k)))
    monkeypatch.setattr(plots, "add_scale_bar", lambda *a, **k: seen.append(("bar", a, k)))
    _, _, scale, _ = render([target()], max_width_mm=100, max_height_mm=80)

    assert scale == 2000
    assert seen[0] == ("info", "Generating plot for parcel_number=17")
    assert seen[1][0] == "scale" and seen[1][1][2:] == (100, 80)
    assert seen[1][1][:2] == pytest.approx((40 + 30, 30 + 30), abs=0.05)  # bounds + 2 x 15 m
    (ax,) = seen[2][1]
    assert seen[2][2] == {} and seen[3][2] == {}
    assert seen[3][1] == (ax, 2000)
    assert len(seen) == 4


@pytest.fixture
def namespace_restored():
    """The module namespace after the test exactly as before it, order included."""
    saved = dict(vars(plots))
    yield
    namespace = vars(plots)
    namespace.clear()
    namespace.update(saved)


# Every module attribute a plan reads while it is drawn: a module function
# looks each one up when it runs, so without it the plan stops with the
# NameError a Python module would raise, and no figure is left open.
@pytest.mark.parametrize("name", [
    "io", "base64", "plt", "patches", "Polygon", "shape", "transform", "TRANSFORMER", "logger",
    "project_geometry", "get_recommended_scale", "add_north_arrow", "add_scale_bar",
])
def test_a_module_attribute_removed_is_a_name_error_at_call_time(namespace_restored, name):
    delattr(plots, name)
    with pytest.raises(NameError) as info:
        render()
    assert str(info.value) == "name '%s' is not defined" % name


def test_a_module_print_shadows_the_builtin(monkeypatch, capsys):
    lines = []
    monkeypatch.setattr(plots, "print", lines.append, raising=False)
    render()
    assert lines == [500] and capsys.readouterr().out == ""


# ---- the view -----------------------------------------------------------------------


def test_view_is_centred_on_the_centroid_at_the_scale(rec):
    tri = parcel(17, [(0, 0), (60, 0), (0, 30)], ["T1", "T2", "T3"])
    _, _, scale, _ = render([tri])
    geom = plan_geometry(tri["geometry"])
    (xlim,) = [c.args[0] for c in rec.of("set_xlim")]
    (ylim,) = [c.args[0] for c in rec.of("set_ylim")]
    assert scale == 500
    assert xlim == (geom.centroid.x - 190 * 500 / 1000 / 2, geom.centroid.x + 190 * 500 / 1000 / 2)
    assert ylim == (geom.centroid.y - 160 * 500 / 1000 / 2, geom.centroid.y + 160 * 500 / 1000 / 2)
    # Not the middle of the bounds: the centroid of a right triangle sits a third in.
    assert (xlim[0] + xlim[1]) / 2 == pytest.approx(geom.bounds[0] + 20, abs=0.01)
    assert [c.args for c in rec.of("set_aspect")] == [("equal",)]
    assert [c.args for c in rec.of("axis")] == [("off",)]


def test_bounding_box_gives_extent_and_centre_unreprojected(rec):
    box = (334_000, 989_000, 336_000, 989_500)   # EPSG:26332 metres, 2 km by 500 m
    _, _, scale, _ = render(bounding_box=box)
    assert scale == 20000                        # needs 10741.1
    (xlim,) = [c.args[0] for c in rec.of("set_xlim")]
    (ylim,) = [c.args[0] for c in rec.of("set_ylim")]
    assert xlim == (335_000 - 1900, 335_000 + 1900)
    assert ylim == (989_250 - 1600, 989_250 + 1600)


def test_axes_fill_the_whole_figure(rec, monkeypatch):
    added = []
    original = matplotlib.figure.Figure.add_axes

    def add_axes(fig, *args, **kwargs):
        added.append((args, kwargs, fig.get_size_inches().tolist(), fig.dpi))
        return original(fig, *args, **kwargs)

    monkeypatch.setattr(matplotlib.figure.Figure, "add_axes", add_axes)
    render([target()])
    assert added == [(([0, 0, 1, 1],), {}, [190 / 25.4, 160 / 25.4], 300)]
    (fig, args, kwargs) = rec.saved[0]
    assert kwargs == {"format": "png", "dpi": 300, "transparent": False}


# ---- layers ----------------------------------------------------------------------------


def test_layers_and_their_order(rec):
    road = {"geometry": polygon_geojson([(-100, -30), (200, -30), (200, -20), (-100, -20)])}
    render(roads=[road])
    kinds = []
    for c in rec.calls:
        if c.method == "add_patch":
            kinds.append(c.args[0].get_zorder())
        elif c.method in ("fill", "plot", "text", "annotate"):
            kinds.append(c.kwargs["zorder"])
    # roads, neighbours, parcel, then the boundary pass, the parcel's labels
    # and the furniture, each layer drawn after the one below it.
    first = {z: kinds.index(z) for z in set(kinds)}
    assert first[1] < first[3] < first[5] < first[6] < first[8] < first[10]
    assert set(kinds) == {1, 2, 3, 5, 6, 7, 8, 10, 11, 12, 13}

    (road_fill,) = rec.of("fill", zorder=1)
    assert road_fill.kwargs == {"color": "#e6e6e6", "linewidth": 0, "zorder": 1}
    neighbour_fills = rec.of("fill", zorder=3)
    assert all(c.kwargs == {"color": "#f5f5f5", "edgecolor": "#888888", "linewidth": 0.5, "zorder": 3}
               for c in neighbour_fills)
    (parcel_fill,) = rec.of("fill", zorder=5)
    assert parcel_fill.kwargs == {"color": (1, 0.9, 0.9, 1), "edgecolor": "red", "linewidth": 1.5,
                                  "zorder": 5}
    x, y = parcel_fill.args
    exterior = plan_geometry(target()["geometry"]).exterior
    assert list(zip(x, y)) == list(exterior.coords)


def test_neighbours_touching_the_view_are_drawn_whole_others_not(rec):
    render()
    fills = rec.of("fill", zorder=3)
    assert len(fills) == 2                      # 18 and 20; 19 lies 5 km away
    drawn = sorted(min(c.args[0]) for c in fills)
    crossing = plan_geometry(neighbours()[2]["geometry"])
    (xlim,) = [c.args[0] for c in rec.of("set_xlim")]
    assert drawn[0] == crossing.bounds[0] < xlim[0]   # not clipped: the axes crop it


def test_every_record_with_the_number_is_left_out_of_the_neighbours(rec):
    twin = parcel(17, [(40, 0), (80, 0), (80, 30), (40, 30)], name="Second 17")
    render([target(), twin, neighbours()[0]])
    assert len(rec.of("fill", zorder=3)) == 1
    assert "Plot 17" in rec.text_strings(zorder=8) and "Second 17" not in rec.text_strings()


def test_selected_parcel_alone_still_gets_labels_and_furniture(rec):
    render([target()])
    assert rec.of("fill", zorder=3) == []
    assert rec.text_strings(zorder=8) == ["Plot 17", "1234.5 m²"]
    assert len(rec.of("annotate")) == 1
    assert rec.text_strings(zorder=13) == ["10", "5", "0", "5", "10", "m"]


# ---- the parcel's name and area ----------------------------------------------------------------


@pytest.mark.parametrize("fields, name_text, area_text", [
    ({}, "Plot 17", "1234.5 m²"),
    ({"name": 17, "area": 12345}, "17", "12345 m²"),
    ({"name": 17.0, "area": 0.1 + 0.2}, "17.0", "0.30000000000000004 m²"),
    ({"area": 1e16}, "Plot 17", "1e+16 m²"),
    ({"area": "1,234"}, "Plot 17", "1,234 m²"),
    ({"area": np.float64(2.5)}, "Plot 17", "2.5 m²"),
    ({"area": None}, "Plot 17", "None m²"),
    ({"area": True}, "Plot 17", "True m²"),
])
def test_name_and_area_texts(rec, fields, name_text, area_text):
    render([target(**fields)])
    assert rec.text_strings(zorder=8) == [name_text, area_text]


def test_missing_area_reads_zero(rec):
    record = target()
    del record["area"]
    render([record])
    assert rec.text_strings(zorder=8)[1] == "0 m²"


def test_name_two_paper_millimetres_up_area_fixed_below(rec):
    record = target()
    _, _, scale, _ = render([record], bounding_box=box_around(700, 10, 20, 15))   # 1:5000
    assert scale == 5000
    centroid = plan_geometry(record["geometry"]).centroid
    name, area = rec.texts(zorder=8)
    assert name.args[:2] == (centroid.x, centroid.y + 5000 / 1000 * 2)
    assert name.kwargs == {"fontsize": 10, "fontweight": "bold", "ha": "center", "va": "bottom", "zorder": 8}
    assert area.args[:2] == (centroid.x, centroid.y - 0.75)
    assert area.kwargs == {"fontsize": 6, "ha": "center", "va": "top", "zorder": 8}


@pytest.mark.parametrize("width_m, scale, fontsize", [
    (40, 250, 10), (270, 1500, 10), (370, 2000, 9), (460, 2500, 9), (930, 5000, 8), (4600, 25000, 8),
])
def test_label_size_follows_the_scale(rec, width_m, scale, fontsize):
    _, _, got, _ = render([target()], bounding_box=box_around(width_m, 1, 20, 15))
    assert got == scale
    assert {c.kwargs["fontsize"] for c in rec.texts(zorder=7, fontweight="bold", rotation_mode="anchor")
            if c.args[2] in ("A1", "A2", "A3", "A4")} == {fontsize}
    assert [c.kwargs["fontsize"] for c in rec.texts(zorder=8)] == [fontsize + 2, fontsize - 2]


# ---- errors --------------------------------------------------------------------------------------


@pytest.mark.parametrize("number, columnname, records, text", [
    ("17", "parcel_number", None, "Parcel with parcel_number=17 not found."),
    (17.5, "parcel_number", None, "Parcel with parcel_number=17.5 not found."),
    (99, "PLOT_NO", [dict(target(), PLOT_NO=17)], "Parcel with PLOT_NO=99 not found."),
    (17, "parcel_number", [], "Parcel with parcel_number=17 not found."),
])
def test_parcel_not_found(number, columnname, records, text, rec):
    with pytest.raises(ValueError) as info:
        render([target()] if records is None else records, number, columnname=columnname)
    assert str(info.value) == text
    assert rec.calls == []


def _without(key):
    def change(records, roads):
        del records[0][key]
    return change


def _set(key, value):
    def change(records, roads):
        records[0][key] = value
    return change


def _beacon(key, value):
    def change(records, roads):
        records[0]["boundary"][0][key] = value
    return change


def _beacon_without(key):
    def change(records, roads):
        del records[0]["boundary"][0][key]
    return change


def _road_without_geometry(records, roads):
    roads.append({"name": "no geometry"})


def _multipolygon_target(records, roads):
    ring = records[0]["geometry"]["coordinates"]
    records[0]["geometry"] = {"type": "MultiPolygon", "coordinates": [ring]}


def _neighbour_multipolygon(records, roads):
    ring = records[1]["geometry"]["coordinates"]
    records[1]["geometry"] = {"type": "MultiPolygon", "coordinates": [ring]}


@pytest.mark.parametrize("change, error, text", [
    (_without("geometry"), KeyError, "'geometry'"),
    (_without("name"), KeyError, "'name'"),                  # raised after the figure exists
    (_set("boundary", None), TypeError, "'NoneType' object is not iterable"),
    (_beacon_without("geometry"), KeyError, "'geometry'"),
    (_beacon_without("beacon_name"), KeyError, "'beacon_name'"),
    (_beacon("beacon_name", 1234), TypeError, "object of type 'int' has no len()"),
    (_beacon("distance_to_next", "12.5"), ValueError, "Unknown format code 'f' for object of type 'str'"),
    (_beacon("distance_to_next", None), TypeError, "unsupported format string passed to NoneType.__format__"),
    (_beacon("geometry", {"type": "LineString", "coordinates": [[0, 0], [1, 1]]}), AttributeError, None),
    (_road_without_geometry, KeyError, "'geometry'"),
    (_multipolygon_target, AttributeError, None),
    (_neighbour_multipolygon, AttributeError, None),
], ids=["parcel-geometry", "name", "boundary-None", "beacon-geometry", "beacon-name", "name-not-sized",
        "distance-str", "distance-None", "beacon-not-a-point", "road-geometry", "target-multipolygon",
        "neighbour-multipolygon"])
def test_errors_propagate_unchanged_and_leave_no_figure(change, error, text):
    records = [target(), neighbours()[0]]
    roads = []
    change(records, roads)
    with pytest.raises(error) as info:
        render(records, roads=roads)
    if text is not None:
        assert str(info.value) == text


@pytest.mark.parametrize("box, error, text", [
    ((0, 0, 100), ValueError, "not enough values to unpack (expected 4, got 3)"),
    ([0, 0, 100, 100, 5], ValueError, "too many values to unpack (expected 4)"),
    (iter([0, 0, 100, 100, 5]), ValueError, "too many values to unpack (expected 4)"),
    (5, TypeError, "cannot unpack non-iterable int object"),
    (("a", 0, 1, 1), TypeError, None),
])
def test_bounding_box_must_unpack_into_four(box, error, text, rec):
    with pytest.raises(error) as info:
        render([target()], bounding_box=box)
    if text:
        assert str(info.value) == text
    assert rec.calls == []          # nothing drawn: no figure yet


@pytest.mark.parametrize("box", [None, (), [], 0])
def test_false_bounding_box_means_fit_the_parcel(box, rec):
    _, _, scale, _ = render([target()], bounding_box=box)
    assert scale == 500


def test_a_failing_save_leaves_no_figure(monkeypatch):
    def savefig(fig, *args, **kwargs):
        raise MemoryError("no room for the PNG")

    monkeypatch.setattr(matplotlib.figure.Figure, "savefig", savefig)
    with pytest.raises(MemoryError, match="no room for the PNG"):
        render()


def test_a_failing_matplotlib_call_midway_leaves_no_figure(monkeypatch):
    def annotate(ax, *args, **kwargs):
        raise RuntimeError("arrow refused")

    monkeypatch.setattr(matplotlib.axes.Axes, "annotate", annotate)
    for _ in range(3):
        with pytest.raises(RuntimeError, match="arrow refused"):
            render()


def test_road_data_false_draws_no_road(rec):
    for roads in (None, [], ()):
        rec.clear()
        render([target()], roads=roads)
        assert rec.of("fill", zorder=1) == [] and rec.of("plot", zorder=1) == []


def test_parcel_data_may_be_a_tuple():
    image64, _, _, _ = plots.generate_plot(tuple([target()] + neighbours()), 17, None)
    assert decode_png(image64).size == (2244, 1889)


def test_beacon_records_may_lack_every_optional_key(rec):
    record = target()
    record["boundary"] = [beacon(x, y, "B%d" % i) for i, (x, y) in enumerate(RECT)]
    render([record])
    # Long legs: two empty bearing texts and "0.00m" each.
    legs = rec.texts(zorder=7, fontsize=9)
    assert sorted(c.args[2] for c in legs) == sorted(["", "", "0.00m"] * 4)
