"""Parcels, beacons and roads for the survey plan tests, and a recorder of
what a plan draws.

Shapes are designed in plan metres (EPSG:26332, x easting, y northing) as
offsets from a point near 7.5°E 9°N and handed to the renderer in Web
Mercator, the way the host application stores them.
"""

import base64
import collections
import io
import math

import matplotlib.axes
import matplotlib.figure
import pytest
from pyproj import Transformer
from shapely.geometry import LineString, Point, Polygon, mapping, shape

E0, N0 = 334000.0, 989000.0

# Newer shapely deprecates shapely.ops.transform, which the renderer's
# projection is defined by; the warning says nothing about the plans.
IGNORE_TRANSFORM_DEPRECATION = pytest.mark.filterwarnings(
    r"ignore:The 'shapely.ops.transform\(\)' function is deprecated:DeprecationWarning")
_TO_3857 = Transformer.from_crs("EPSG:26332", "EPSG:3857", always_xy=True)


def to_3857(x, y):
    """Web Mercator of a plan offset (metres east and north of E0, N0)."""
    return _TO_3857.transform(E0 + x, N0 + y)


def ring_3857(ring):
    return [to_3857(x, y) for x, y in ring]


def polygon_geojson(ring):
    return mapping(Polygon(ring_3857(ring)))


def line_geojson(points):
    return mapping(LineString(ring_3857(points)))


def beacon(x, y, name, deg=None, minutes=None, distance=None):
    rec = {"geometry": mapping(Point(to_3857(x, y))), "beacon_name": name}
    if deg is not None:
        rec["bearing_deg_to_next"] = deg
    if minutes is not None:
        rec["bearing_min_to_next"] = minutes
    if distance is not None:
        rec["distance_to_next"] = distance
    return rec


def parcel(number, ring, names=None, name=None, area=1234.5, **fields):
    """A parcel record; with `names`, a boundary of one beacon per corner.

    Every beacon carries the bearing "<i>°" / "<i>'" and the distance of its
    leg, so each text on the plan tells which leg it belongs to.
    """
    rec = {"parcel_number": number, "geometry": polygon_geojson(ring),
           "name": "Plot %s" % number if name is None else name, "area": area}
    if names is not None:
        rec["boundary"] = []
        for i, ((x, y), n) in enumerate(zip(ring, names)):
            nx, ny = ring[(i + 1) % len(ring)]
            rec["boundary"].append(beacon(x, y, n, "%d°" % i, "%d'" % i,
                                          round(math.hypot(nx - x, ny - y), 2)))
    rec.update(fields)
    return rec


def plan_point(geojson):
    """Where the renderer puts a Web Mercator point: its plan metres."""
    import kavu.plots as plots
    p = plots.project_geometry(shape(geojson))
    return p.x, p.y


def plan_geometry(geojson):
    import kavu.plots as plots
    return plots.project_geometry(shape(geojson))


def box_around(width, height, x=0.0, y=0.0):
    """A bounding box (EPSG:26332 metres) of that size centred on a plan offset."""
    import kavu.plots as plots
    p = plots.project_geometry(Point(to_3857(x, y)))
    return (p.x - width / 2, p.y - height / 2, p.x + width / 2, p.y + height / 2)


# ---- recording what is drawn -------------------------------------------------------

Call = collections.namedtuple("Call", "method args kwargs")

_DRAWING = ("text", "plot", "fill", "annotate", "add_patch", "set_xlim", "set_ylim", "set_aspect", "axis")


class Recorder(object):
    """The drawing calls made on any Axes (not those matplotlib makes inside
    them), in order, and the figures saved; every call still draws."""

    def __init__(self, monkeypatch):
        self.calls = []
        self.saved = []
        self._depth = 0
        for name in _DRAWING:
            monkeypatch.setattr(matplotlib.axes.Axes, name, self._wrap(name))
        original_savefig = matplotlib.figure.Figure.savefig
        recorder = self

        def savefig(fig, *args, **kwargs):
            recorder.saved.append((fig, args, kwargs))
            return original_savefig(fig, *args, **kwargs)

        monkeypatch.setattr(matplotlib.figure.Figure, "savefig", savefig)

    def _wrap(self, name):
        original = getattr(matplotlib.axes.Axes, name)
        recorder = self

        def method(ax, *args, **kwargs):
            if recorder._depth:
                return original(ax, *args, **kwargs)
            recorder.calls.append(Call(name, args, kwargs))
            recorder._depth += 1
            try:
                return original(ax, *args, **kwargs)
            finally:
                recorder._depth -= 1

        return method

    def clear(self):
        del self.calls[:]
        del self.saved[:]

    def of(self, method, **match):
        """The calls of one method whose keyword arguments include `match`."""
        return [c for c in self.calls if c.method == method
                and all(c.kwargs.get(k) == v for k, v in match.items())]

    def texts(self, **match):
        return [c for c in self.of("text", **match)]

    def text_strings(self, **match):
        return [c.args[2] for c in self.texts(**match)]


def decode_png(image64):
    from PIL import Image
    return Image.open(io.BytesIO(base64.b64decode(image64)))


# Fixtures shared by the plan tests (import them by name into a test module).


@pytest.fixture(autouse=True)
def no_figure_left_open():
    """Every render closes what it opened: nothing is left in pyplot's registry."""
    import matplotlib.pyplot as plt

    yield
    open_now = plt.get_fignums()
    plt.close("all")
    assert open_now == [], "a render left figures open"


@pytest.fixture
def rec(monkeypatch):
    return Recorder(monkeypatch)


# ---- what a saved figure shows: the rectangles of its texts ----------------------


def text_rectangles(fig):
    """(text, rectangle) of every visible, non-empty text of the figure, the
    rectangle in page pixels as the text is rendered: its unturned extent,
    turned about its anchor."""
    from shapely import affinity
    from shapely.geometry import box

    renderer = fig.canvas.get_renderer()
    out = []
    for ax in fig.axes:
        for t in ax.texts:
            if not t.get_visible() or not t.get_text():
                continue
            anchor = t.get_transform().transform(t.get_position())
            rotation = t.get_rotation()
            t.set_rotation(0)
            e = t.get_window_extent(renderer)
            t.set_rotation(rotation)
            rect = box(e.x0, e.y0, e.x1, e.y1)
            if rotation:
                rect = affinity.rotate(rect, rotation, origin=(anchor[0], anchor[1]))
            out.append((t.get_text(), rect, t))
    return out


# The scale bar's figures and its unit, laid out as the plan defines them
# (the unit a fixed 1 % of the view right of the last tick), touch on every
# plan: a pair of those two is the plan's own furniture, not a label.
SCALE_BAR_TEXT_ZORDER = 13


def overlapping_texts(fig, slack_px=0.5):
    """Pairs of texts whose rectangles share more than a sliver."""
    rects = text_rectangles(fig)
    pairs = []
    for i in range(len(rects)):
        for j in range(i + 1, len(rects)):
            (ta, a, ia), (tb, b, ib) = rects[i], rects[j]
            if ia.get_zorder() == ib.get_zorder() == SCALE_BAR_TEXT_ZORDER:
                continue
            if a.intersects(b) and a.buffer(-slack_px).intersects(b.buffer(-slack_px)):
                pairs.append((ta, tb))
    return pairs


class SavedFigures(object):
    """The figures the renderer saves, with what they show at that moment."""

    def __init__(self, monkeypatch):
        self.saved = []
        original = matplotlib.figure.Figure.savefig
        recorder = self

        def savefig(fig, *args, **kwargs):
            rectangles = text_rectangles(fig)  # measured now: a closed figure has no renderer
            recorder.saved.append({"format": kwargs.get("format"), "overlaps": overlapping_texts(fig),
                                   "texts": [t for t, _, _ in rectangles], "rectangles": rectangles,
                                   "figure": fig})
            return original(fig, *args, **kwargs)

        monkeypatch.setattr(matplotlib.figure.Figure, "savefig", savefig)


@pytest.fixture
def saved_figures(monkeypatch):
    return SavedFigures(monkeypatch)


# ---- parcels whose labels crowd (rings in plan metres, names PB9050 on) ---------------


def _forty_ring():
    ring = []
    for i in range(40):
        a = 2 * math.pi * i / 40
        r = 34 + 4 * math.sin(3 * a) + 1.5 * math.cos(7 * a)
        ring.append((round(r * math.cos(a), 3), round(r * math.sin(a), 3)))
    return ring


CROWDED_RINGS = {
    # a deep U: the names at the foot of its notch cross each other
    "U": [(0, 0), (60, 0), (60, 50), (42, 50), (42, 14), (18, 14), (18, 50), (0, 50)],
    # an L with a small step in its inner corner: legs of 4 m
    "L": [(0, 0), (50, 0), (50, 22), (24, 22), (24, 26), (20, 26), (20, 45), (0, 45)],
    # 40 beacons a few metres apart
    "40-beacon": _forty_ring(),
    # 15.6 m wide: the parcel's name is wider than the parcel
    "narrow": [(0, 0), (15.6, 0), (15.6, 62), (0, 62)],
}
CONVEX_RING = [(0, 0), (42, -3), (48, 26), (20, 38), (-4, 24)]


def beacon_names(n, first=9050):
    return ["PB%d" % (first + i) for i in range(n)]


def crowded_parcel(kind, number=143159, **fields):
    ring = CROWDED_RINGS[kind]
    return parcel(number, ring, beacon_names(len(ring)), **fields)


def convex_parcel(number=143160, **fields):
    return parcel(number, CONVEX_RING, beacon_names(len(CONVEX_RING)), **fields)
