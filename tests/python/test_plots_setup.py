"""kavu.plots at import: its namespace, matplotlib's settings, the projection
and the choice of scale."""

import inspect
import math
import os
from fractions import Fraction

import numpy as np
import pyproj
import pytest
from shapely.geometry import LineString, MultiPolygon, Point, Polygon

import kavu.plots as plots
from plan_fixtures import IGNORE_TRANSFORM_DEPRECATION

pytestmark = IGNORE_TRANSFORM_DEPRECATION


def test_namespace_binds_its_names_in_start_up_order():
    names = [k for k in vars(plots) if not k.startswith("__")]
    assert names == ["io", "base64", "math", "np", "mpl", "plt", "patches", "Polygon", "LineString",
                     "shape", "transform", "Transformer", "CRS", "get_logger", "logger", "SRC_CRS",
                     "DST_CRS", "TRANSFORMER", "project_geometry", "get_recommended_scale",
                     "add_north_arrow", "add_scale_bar", "generate_plot", "generate_plan_sheet"]


def test_library_names_are_the_libraries_own():
    import base64
    import io
    import logger as host_logger
    import matplotlib
    import matplotlib.patches
    import matplotlib.pyplot
    import shapely.geometry
    import shapely.ops

    assert plots.io is io and plots.base64 is base64 and plots.math is math
    assert plots.np is np and plots.mpl is matplotlib
    assert plots.plt is matplotlib.pyplot and plots.patches is matplotlib.patches
    assert plots.Polygon is shapely.geometry.Polygon
    assert plots.LineString is shapely.geometry.LineString
    assert plots.shape is shapely.geometry.shape
    assert plots.transform is shapely.ops.transform
    assert plots.Transformer is pyproj.Transformer and plots.CRS is pyproj.CRS
    assert plots.get_logger is host_logger.get_logger


@pytest.mark.parametrize("name, signature", [
    ("project_geometry", "(geometry)"),
    ("get_recommended_scale", "(survey_width_m, survey_height_m, max_width_mm=190, max_height_mm=250)"),
    ("add_north_arrow", "(ax, loc=(0.85, 0.85), size=0.1)"),
    ("add_scale_bar", "(ax, scale, position=(0.5, 0.05))"),
    ("generate_plot", "(parcel_data, selected_parcel_number, road_data, columnname='parcel_number', "
                      "bounding_box=None, max_width_mm=190, max_height_mm=160)"),
])
def test_function_signatures(name, signature):
    fn = getattr(plots, name)
    assert str(inspect.signature(fn)) == signature
    assert fn.__doc__ is None


def test_keyword_and_default_arguments_are_accepted():
    assert plots.get_recommended_scale(survey_height_m=10, survey_width_m=46.55) == 500
    assert plots.get_recommended_scale(1000, 500, max_height_mm=160) == 7500
    assert plots.get_recommended_scale(1000, 500) == 7500  # 250 mm high: still the width's 5370.57


def test_matplotlib_is_off_screen_with_serif_texts():
    assert plots.mpl.get_backend().lower() == "agg"
    assert plots.mpl.rcParams["font.family"] == ["serif"]
    assert plots.mpl.rcParams["font.serif"][:4] == ["DejaVu Serif", "Liberation Serif",
                                                    "Times New Roman", "serif"]


def test_transformer_goes_from_web_mercator_to_utm_32n_once():
    assert plots.SRC_CRS == pyproj.CRS("EPSG:3857")
    assert plots.DST_CRS == pyproj.CRS("EPSG:26332")
    assert plots.TRANSFORMER.source_crs == plots.SRC_CRS
    assert plots.TRANSFORMER.target_crs == plots.DST_CRS


@pytest.mark.subprocess
def test_import_logs_one_line_and_a_missing_host_logger_fails_it(run_python, tmp_path):
    ok = run_python("""
        import logging, sys
        logging.basicConfig(level=logging.INFO, stream=sys.stdout, format="%(name)s|%(message)s")
        import kavu.plots
        import kavu.plots
        import importlib; importlib.import_module("kavu.plots")
    """, check=True)
    assert ok.stdout.count("Loaded plots module") == 1



@pytest.mark.subprocess
@pytest.mark.parametrize("logger_source, text", [
    (None, "No module named 'logger'"),
    ("def something_else():\n    pass\n", "cannot import name 'get_logger' from 'logger'"),
])
def test_without_the_host_logger_there_is_no_module(run_python, tmp_path, logger_source, text):
    if logger_source is not None:
        (tmp_path / "logger.py").write_text(logger_source)
    site = os.path.dirname(os.path.dirname(plots.__file__))
    proc = run_python("""
        import sys
        try:
            import kavu.plots
        except ImportError as e:
            print("ImportError:", e)
        print("kavu.plots" in sys.modules)
    """, cwd=tmp_path, env={"PYTHONPATH": site})
    assert text in proc.stdout, proc.stdout + proc.stderr
    assert proc.stdout.strip().endswith("False")


# ---- projection -----------------------------------------------------------------


def test_projected_point_is_easting_then_northing_in_metres():
    x, y = 834_000.0, 1_006_000.0  # about 7.49°E 9.0°N
    expected = pyproj.Transformer.from_crs(3857, 26332, always_xy=True).transform(x, y)
    p = plots.project_geometry(Point(x, y))
    assert (p.x, p.y) == expected
    assert 300_000 < p.x < 400_000 and 980_000 < p.y < 1_000_000


def test_projection_keeps_rings_and_parts_and_leaves_the_argument_alone():
    outer = [(834_000, 1_006_000), (834_100, 1_006_000), (834_100, 1_006_100), (834_000, 1_006_100)]
    hole = [(834_040, 1_006_040), (834_060, 1_006_040), (834_060, 1_006_060)]
    poly = Polygon(outer, [hole])
    before = poly.wkb
    out = plots.project_geometry(poly)
    assert out.geom_type == "Polygon" and len(out.interiors) == 1
    assert len(out.interiors[0].coords) == 4
    assert poly.wkb == before
    multi = plots.project_geometry(MultiPolygon([poly, Polygon([(0, 0), (1, 0), (1, 1)])]))
    assert multi.geom_type == "MultiPolygon" and len(multi.geoms) == 2


@pytest.mark.parametrize("empty", [Point(), LineString(), Polygon()])
def test_empty_geometry_comes_back_empty_of_its_type(empty):
    out = plots.project_geometry(empty)
    assert out.is_empty and out.geom_type == empty.geom_type


def test_projection_uses_the_module_transformer_at_call_time(monkeypatch):
    shift = pyproj.Transformer.from_pipeline("+proj=affine +xoff=5 +yoff=-3")
    monkeypatch.setattr(plots, "TRANSFORMER", shift)
    p = plots.project_geometry(Point(10, 10))
    assert (p.x, p.y) == (15, 7)


def test_projection_errors_pass_unchanged():
    with pytest.raises(AttributeError):
        plots.project_geometry("not a geometry")


# ---- scale selection ------------------------------------------------------------------


@pytest.mark.parametrize("w, h, limits, expected", [
    (30, 30, (), 250),                 # needs 161.1
    (100, 80, (), 1000),               # needs 537.06, the width governs
    (100, 80, (190, 160), 1000),
    (1000, 500, (190, 160), 7500),     # needs 5370.57
    (4655, 100, (), 25000),            # needs exactly 25000.0
    (5000, 1000, (), 27000),           # needs 26852.85
    (46.55, 10, (), 500),              # needs 250.00000000000003
    (186.2, 10, (), 1500),             # needs 1000.0000000000001
    (0, 50, (), 1000), (50, 0, (), 1000), (-1, 50, (), 1000), (50, -0.5, (), 1000),
    (50, -1, (0, 0), 1000),            # the fallback comes before any division
    (10 ** 7, 1, (), 53_706_000),
    (np.float64(46.55), 10, (), 500),
    (Fraction(9310, 200), 10, (), 500),
    (True, 1, (), 250),
])
def test_recommended_scale(w, h, limits, expected):
    scale = plots.get_recommended_scale(w, h, *limits)
    assert scale == expected
    assert type(scale) is int


def test_scale_beyond_the_double_range_is_still_exact():
    assert plots.get_recommended_scale(1e300, 1) == math.ceil(1e300 * 1000 / (190 * 0.98) / 1000) * 1000
    with pytest.raises(OverflowError):
        plots.get_recommended_scale(10 ** 400, 1)
    assert plots.get_recommended_scale(-(10 ** 400), 1) == 1000


@pytest.mark.parametrize("args, error, text", [
    (("wide", 10), TypeError, "'<=' not supported between instances of 'str' and 'int'"),
    ((10, None), TypeError, "'<=' not supported between instances of 'NoneType' and 'int'"),
    ((10, 10, 0), ZeroDivisionError, "float division by zero"),
    ((10, 10, 190, 0), ZeroDivisionError, "float division by zero"),
    ((10, 10, "190"), TypeError, "can't multiply sequence by non-int of type 'float'"),
    ((float("inf"), 10), OverflowError, "cannot convert float infinity to integer"),
    ((float("nan"), 10), ValueError, "cannot convert float NaN to integer"),
])
def test_recommended_scale_errors_are_the_interpreters(args, error, text):
    with pytest.raises(error) as info:
        plots.get_recommended_scale(*args)
    assert str(info.value) == text
