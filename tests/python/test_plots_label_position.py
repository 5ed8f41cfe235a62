"""Where a plan writes the parcel's name and area: at the centroid, unless the
centroid lies outside the parcel (a concave parcel), then at the point inside
it farthest from its boundary. Recorded drawing calls on real matplotlib."""

import pytest
import shapely.ops
from shapely.geometry import Point

import kavu.plots as plots
from plan_fixtures import IGNORE_TRANSFORM_DEPRECATION, parcel, plan_geometry, no_figure_left_open, rec  # noqa: F401

pytestmark = IGNORE_TRANSFORM_DEPRECATION

# Plan metres. A U open to the north (legs 10 m wide, a 20 m slot, the bar
# 12 m high) and an L (arms 10 m wide): both have their centroid outside.
U_SHAPE = [(0, 0), (40, 0), (40, 40), (30, 40), (30, 12), (10, 12), (10, 40), (0, 40)]
L_SHAPE = [(0, 0), (60, 0), (60, 10), (10, 10), (10, 60), (0, 60)]
# Concave, but the centroid stays inside: a shallow notch in the north edge.
NOTCHED = [(0, 0), (40, 0), (40, 40), (25, 40), (25, 35), (15, 35), (15, 40), (0, 40)]
RECT = [(0, 0), (40, 0), (40, 30), (0, 30)]


def labels(rec, ring):
    record = parcel(17, ring, ["B%d" % i for i in range(len(ring))])
    _, _, scale, _ = plots.generate_plot([record], 17, None)
    name, area = rec.texts(zorder=8)
    return plan_geometry(record["geometry"]), scale, name, area


@pytest.mark.parametrize("ring", [U_SHAPE, L_SHAPE], ids=["U", "L"])
def test_concave_parcel_gets_its_labels_inside_with_the_most_room(rec, ring):
    geom, scale, name, area = labels(rec, ring)
    assert not geom.contains(geom.centroid)  # the case being mended
    x, y = area.args[0], area.args[1] + 0.75
    assert name.args[:2] == (x, y + scale / 1000 * 2)  # the offsets of the centroid labels, from the new point
    anchor = Point(x, y)
    assert geom.contains(anchor)
    # as much room as the best point shapely finds, to within a hundredth of the parcel's size
    best = shapely.ops.polylabel(geom, tolerance=0.01)
    room = geom.exterior.distance(anchor)
    assert room >= geom.exterior.distance(best) - min(geom.bounds[2] - geom.bounds[0],
                                                      geom.bounds[3] - geom.bounds[1]) / 100
    # clear of the slot and of the boundary lines it used to sit on
    assert room > 4.5
    assert isinstance(name.args[0], float) and isinstance(name.args[1], float)


@pytest.mark.parametrize("ring", [RECT, NOTCHED], ids=["rectangle", "notched"])
def test_parcel_with_its_centroid_inside_is_labelled_at_the_centroid_as_before(rec, ring):
    geom, scale, name, area = labels(rec, ring)
    assert geom.contains(geom.centroid)
    c = geom.centroid
    assert name.args[:2] == (c.x, c.y + scale / 1000 * 2)
    assert area.args[:2] == (c.x, c.y - 0.75)
    assert name.kwargs == {"fontsize": name.kwargs["fontsize"], "fontweight": "bold", "ha": "center",
                           "va": "bottom", "zorder": 8}

