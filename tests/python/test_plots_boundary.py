"""The boundary of the selected parcel on the plan: beacon dots and names,
bearing and distance labels on the legs, and the schedule of short legs."""

import math

import pytest
from shapely.geometry import Point, Polygon, mapping

import kavu.plots as plots
from plan_fixtures import (
    IGNORE_TRANSFORM_DEPRECATION, beacon, box_around, parcel, plan_geometry, plan_point,
)
from plan_fixtures import no_figure_left_open, rec  # noqa: F401 (fixtures)

pytestmark = IGNORE_TRANSFORM_DEPRECATION


@pytest.fixture
def plan_metres(monkeypatch):
    """Geometries given straight in plan metres: positions are exact, so
    straight lines stay straight and due west stays due west."""
    monkeypatch.setattr(plots, "project_geometry", lambda geometry: geometry)

    def record(ring, names, **fields):
        rec = {"parcel_number": 17, "geometry": mapping(Polygon(ring)), "name": "P", "area": 1}
        rec["boundary"] = []
        for i, ((x, y), n) in enumerate(zip(ring, names)):
            nx, ny = ring[(i + 1) % len(ring)]
            rec["boundary"].append({"geometry": mapping(Point(x, y)), "beacon_name": n,
                                    "bearing_deg_to_next": "%d°" % i, "bearing_min_to_next": "%d'" % i,
                                    "distance_to_next": math.hypot(nx - x, ny - y)})
        rec.update(fields)
        return rec

    return record


def render(record, **kwargs):
    return plots.generate_plot([record], 17, None, **kwargs)


def unit(dx, dy):
    n = math.hypot(dx, dy)
    return dx / n, dy / n


def upright(dx, dy):
    a = math.degrees(math.atan2(dy, dx))
    return a + 180 if a > 90 or a < -90 else a


def names_drawn(rec):
    return {c.args[2]: c for c in rec.texts(zorder=7, fontweight="bold") if not c.args[2].endswith("m")}


def leg_texts(rec, i):
    """The degrees, minutes and distance texts of leg i, if drawn."""
    texts = {c.args[2]: c for c in rec.texts(zorder=7)}
    return texts.get("%d°" % i), texts.get("%d'" % i)


# ---- the names --------------------------------------------------------------------------


CONVEX = [(0, 0), (40, 0), (46, 28), (5, 33)]
LSHAPE = [(0, 0), (50, 0), (50, 20), (20, 20), (20, 45), (0, 45)]   # re-entrant at (20, 20)


@pytest.mark.parametrize("ring, names, reentrant", [
    (CONVEX, ["A1", "A2", "A3", "A4"], set()),
    (CONVEX[::-1], ["A1", "A2", "A3", "A4"], set()),                       # clockwise
    (LSHAPE, ["L1", "L2", "L3", "L4", "L5", "L6"], {"L4"}),
    (LSHAPE, ["L1", "L2", "L3", "LONGNAME", "L5", "L6"], {"LONGNAME"}),
])
def test_names_sit_outside_on_the_corner_bisector(rec, ring, names, reentrant):
    record = parcel(17, ring, names)
    _, _, scale, _ = render(record)
    target = plan_geometry(record["geometry"])
    points = [plan_point(b["geometry"]) for b in record["boundary"]]
    drawn = names_drawn(rec)
    assert sorted(drawn) == sorted(names)

    for i, name in enumerate(names):
        call = drawn[name]
        bx, by = points[i]
        px, py = points[i - 1]
        nx, ny = points[(i + 1) % len(points)]
        up, un = unit(px - bx, py - by), unit(nx - bx, ny - by)
        into_corner = unit(up[0] + un[0], up[1] + un[1])
        lx, ly = call.args[:2]
        offset = scale / 1000 * (6 + max((len(name) - 4) * 1.5, 0))
        assert math.hypot(lx - bx, ly - by) == pytest.approx(offset)
        direction = unit(lx - bx, ly - by)
        side = 1 if name in reentrant else -1     # convex corners are flipped out
        assert direction == pytest.approx((side * into_corner[0], side * into_corner[1]))
        assert not target.contains(Point(lx, ly))
        assert call.kwargs == {"fontsize": 10, "ha": "center", "va": "center",
                               "rotation": pytest.approx(upright(*direction)),
                               "rotation_mode": "anchor", "fontweight": "bold", "zorder": 7}
        assert math.cos(math.radians(call.kwargs["rotation"])) >= -1e-12   # reads left to right


def test_a_dot_on_every_beacon_in_boundary_order(rec):
    record = parcel(17, CONVEX, ["A1", "A2", "A3", "A4"])
    render(record)
    dots = rec.of("plot", zorder=6)
    assert [c.args for c in dots] == [plan_point(b["geometry"]) for b in record["boundary"]]
    assert all(c.kwargs == {"marker": "o", "color": "black", "markersize": 3, "zorder": 6} for c in dots)


def test_rectangle_in_plan_metres_exact_places_and_turns(rec, plan_metres):
    ring = [(0, 0), (40, 0), (40, 30), (0, 30)]
    _, _, scale, schedule = render(plan_metres(ring, ["SW", "SE", "NE", "NW"]))
    assert scale == 500 and schedule == []
    d = 3 * math.sqrt(0.5)     # 6 paper millimetres at 1:500 along a diagonal
    drawn = names_drawn(rec)
    expected = {"SW": ((-d, -d), 45), "SE": ((40 + d, -d), -45), "NE": ((40 + d, 30 + d), 45),
                "NW": ((-d, 30 + d), 315)}
    for name, (at, rotation) in expected.items():
        assert drawn[name].args[:2] == pytest.approx(at)
        assert drawn[name].kwargs["rotation"] == pytest.approx(rotation)

    # Legs: east 0, north 90, west 360 with its texts swapped, south -90;
    # bearings 1 m outside (2 paper mm), distances 1 m inside.
    legs = {
        0: (0, (10, -1), (30, -1), (20, 1)),
        1: (90, (41, 7.5), (41, 22.5), (39, 15)),
        2: (360, (10, 31), (30, 31), (20, 29)),
        3: (-90, (-1, 22.5), (-1, 7.5), (1, 15)),
    }
    boundary_texts = rec.texts(zorder=7)
    for i, (rotation, deg_at, min_at, dist_at) in legs.items():
        deg, minutes = leg_texts(rec, i)
        assert deg.args[:2] == pytest.approx(deg_at) and minutes.args[:2] == pytest.approx(min_at)
        assert deg.kwargs == {"fontsize": 9, "ha": "center", "va": "center", "rotation": rotation,
                              "rotation_mode": "anchor", "zorder": 7}
        assert minutes.kwargs == deg.kwargs
        # Degrees, minutes, then the distance of the same leg.
        at = boundary_texts.index(deg)
        assert boundary_texts[at + 1] is minutes
        dist = boundary_texts[at + 2]
        assert dist.args[2] == ("40.00m" if i % 2 == 0 else "30.00m")
        assert dist.args[:2] == pytest.approx(dist_at)
        assert dist.kwargs == dict(deg.kwargs, fontweight="bold")


def test_straight_boundary_puts_the_middle_name_on_the_perpendicular_outside(rec, plan_metres):
    ring = [(0, 0), (10, 0), (20, 0), (20, 10), (0, 10)]
    _, _, scale, _ = render(plan_metres(ring, ["S1", "S2", "S3", "N1", "N2"]))
    assert scale == 500
    middle = names_drawn(rec)["S2"]
    assert middle.args[:2] == (10, -3)                 # 6 paper mm south, flipped out of the parcel
    assert middle.kwargs["rotation"] == -90


def test_vertical_straight_boundary_reads_horizontally(rec, plan_metres):
    ring = [(0, 0), (20, 0), (20, 20), (0, 20), (0, 10)]
    render(plan_metres(ring, ["A", "B", "C", "D", "W"]))
    west = names_drawn(rec)["W"]
    assert west.args[:2] == (-3, 10)
    assert west.kwargs["rotation"] % 360 == 0


# ---- degenerate boundaries ---------------------------------------------------------------------


def test_one_beacon_boundary_is_a_dot_only(rec):
    record = parcel(17, CONVEX)
    record["boundary"] = [beacon(10, 10, "ONLY", "1°", "2'", 5.0)]
    _, _, _, schedule = render(record)
    assert len(rec.of("plot", zorder=6)) == 1
    assert rec.texts(zorder=7) == []
    assert schedule == []


def test_coincident_beacons_keep_their_dots_but_lose_names_and_legs(rec):
    record = parcel(17, CONVEX, ["A1", "A2", "A3", "A4"])
    twin = dict(record["boundary"][1], beacon_name="A2b", bearing_deg_to_next="9°")
    record["boundary"].insert(2, twin)
    _, _, _, schedule = render(record)
    assert len(rec.of("plot", zorder=6)) == 5
    assert sorted(names_drawn(rec)) == ["A1", "A3", "A4"]
    strings = rec.text_strings(zorder=7)
    assert "1°" not in strings and "9°" not in strings     # legs from the twins
    assert "0°" in strings                                  # the leg into the first twin is A1's
    assert schedule == []


def test_coincident_beacons_need_no_name(rec):
    record = parcel(17, CONVEX, ["A1", "A2", "A3", "A4"])
    first = record["boundary"][1]
    record["boundary"][1] = {"geometry": first["geometry"]}
    record["boundary"].insert(2, {"geometry": first["geometry"]})
    render(record)
    assert sorted(names_drawn(rec)) == ["A1", "A3", "A4"]


# ---- short legs and the schedule -------------------------------------------------------------


SHORT = [(0, 0), (40, 0), (40, 30), (4, 33), (0, 30)]   # the leg from (4, 33) is 5 m


def test_short_leg_goes_to_the_schedule_not_the_drawing(rec):
    record = parcel(17, SHORT, ["B1", "B2", "B3", "B4", "B5"])
    record["boundary"][3]["distance_to_next"] = 5
    _, _, scale, schedule = render(record)
    assert scale == 500                        # labels need more than 7.5 m
    assert schedule == [{"from": "B4", "to": "B5", "bearing": "3° 3'", "distance": "5.00"}]
    assert list(schedule[0]) == ["from", "to", "bearing", "distance"]
    assert leg_texts(rec, 3) == (None, None)
    assert "5.00m" not in rec.text_strings()
    assert all(t is not None for i in (0, 1, 2, 4) for t in leg_texts(rec, i))


@pytest.mark.parametrize("box, scale, labelled", [
    (None, 500, True),                 # 7.5 m needed: the 36.1 m leg and the 30 m legs
    ((440, 1), 2500, False),           # 37.5 m needed: every leg scheduled
])
def test_threshold_follows_the_scale(rec, box, scale, labelled):
    record = parcel(17, SHORT, ["B1", "B2", "B3", "B4", "B5"])
    _, _, got, schedule = render(record, bounding_box=box and box_around(*box, x=20, y=15))
    assert got == scale
    drawn = [i for i in range(5) if leg_texts(rec, i) != (None, None)]
    listed = [e["from"] for e in schedule]
    assert sorted(drawn + [int(n[1]) - 1 for n in listed]) == [0, 1, 2, 3, 4]
    assert (2 in drawn) == labelled


def test_schedule_entry_values(rec):
    record = parcel(17, SHORT, ["B1", "B2", "B3", "B4", "B5"])
    short = record["boundary"][3]
    short["beacon_name"] = "B4"
    short["bearing_deg_to_next"] = 45
    short["bearing_min_to_next"] = 7.5
    short["distance_to_next"] = 12.5
    _, _, _, schedule = render(record)
    assert schedule == [{"from": "B4", "to": "B5", "bearing": "45 7.5", "distance": "12.50"}]

    for key in ("bearing_deg_to_next", "bearing_min_to_next", "distance_to_next"):
        del short[key]
    _, _, _, schedule = render(record)
    assert schedule == [{"from": "B4", "to": "B5", "bearing": " ", "distance": "0.00"}]


def test_schedule_keeps_names_as_stored_and_a_nameless_next_beacon_as_question_mark(rec):
    # B3 -> twin is short; the twin and its copy coincide, so neither needs a name.
    ring = [(0, 0), (40, 0), (40, 30), (36, 31), (36, 31), (0, 30)]
    record = parcel(17, ring, ["B1", "B2", "B3", "T", "T", "B6"])
    record["boundary"][2]["beacon_name"] = "B03"
    record["boundary"][3] = {"geometry": record["boundary"][3]["geometry"]}
    record["boundary"][4] = {"geometry": record["boundary"][4]["geometry"]}
    _, _, _, schedule = render(record)
    assert schedule == [{"from": "B03", "to": "?", "bearing": "2° 2'", "distance": "%.2f" % math.hypot(4, 1)}]


def test_bearing_and_distance_text_forms(rec):
    record = parcel(17, [(0, 0), (40, 0), (40, 30), (0, 30)], ["A1", "A2", "A3", "A4"])
    values = [(45, 30, 40), (45.0, 0.5, 2.675), ("N 45°", "30'", 12.125), (1e16, True, 10 ** 3)]
    for b, (deg, minutes, dist) in zip(record["boundary"], values):
        b.update(bearing_deg_to_next=deg, bearing_min_to_next=minutes, distance_to_next=dist)
    render(record)
    strings = rec.text_strings(zorder=7)
    for expected in ["45", "30", "40.00m", "45.0", "0.5", "2.67m", "N 45°", "30'", "12.12m",
                     "1e+16", "True", "1000.00m"]:
        assert expected in strings
