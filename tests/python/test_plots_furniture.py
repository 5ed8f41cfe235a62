"""The north arrow and the scale bar, read back from the artists they add."""

import matplotlib.figure
import matplotlib.patches
import matplotlib.text
import pytest

import kavu.plots as plots
from plan_fixtures import IGNORE_TRANSFORM_DEPRECATION

pytestmark = IGNORE_TRANSFORM_DEPRECATION


@pytest.fixture
def ax():
    """A plan-like axes filling its figure, without pyplot."""
    fig = matplotlib.figure.Figure(figsize=(190 / 25.4, 160 / 25.4), dpi=100)
    a = fig.add_axes([0, 0, 1, 1])
    a.set_xlim(1000, 1190)   # 190 m by 160 m: a 1:1000 page
    a.set_ylim(5000, 5160)
    return a


def plain_texts(ax):
    return [t for t in ax.texts if not isinstance(t, matplotlib.text.Annotation)]


def annotations(ax):
    return [t for t in ax.texts if isinstance(t, matplotlib.text.Annotation)]


# ---- north arrow ------------------------------------------------------------------


@pytest.mark.parametrize("kwargs, tail, head, letter_y", [
    ({}, (0.85, 0.85), (0.85, 0.95), 0.96),
    ({"loc": (0.1, 0.8), "size": 0.05}, (0.1, 0.8), (0.1, 0.85), 0.86),
    ({"loc": [0.5, 0.2, "ignored"]}, (0.5, 0.2), (0.5, 0.30000000000000004), 0.31000000000000005),
])
def test_north_arrow_in_axes_fraction(ax, kwargs, tail, head, letter_y):
    assert plots.add_north_arrow(ax, **kwargs) is None
    (letter,) = plain_texts(ax)
    assert letter.get_text() == "N"
    assert letter.get_transform() is ax.transAxes
    assert letter.get_position() == pytest.approx((tail[0], letter_y))
    assert (letter.get_ha(), letter.get_va()) == ("center", "bottom")
    assert letter.get_fontsize() == 12 and letter.get_fontweight() == "bold"
    assert letter.get_zorder() == 10

    (arrow,) = annotations(ax)
    assert arrow.get_text() == ""
    assert arrow.xy == pytest.approx(head)
    assert arrow.xyann == pytest.approx(tail)
    assert arrow.xycoords == "axes fraction"
    assert arrow.arrowprops == {"facecolor": "black", "width": 3, "headwidth": 10, "headlength": 12}
    assert arrow.get_zorder() == 10


def test_north_arrow_ignores_the_data_limits(ax):
    plots.add_north_arrow(ax)
    ax.set_xlim(-5, 5)
    ax.set_ylim(0, 1e6)
    (arrow,) = annotations(ax)
    assert arrow.xy == pytest.approx((0.85, 0.95))


def test_north_arrow_needs_two_coordinates(ax):
    with pytest.raises(IndexError):
        plots.add_north_arrow(ax, loc=(0.5,))


# ---- scale bar ---------------------------------------------------------------------


def bar_parts(ax):
    rects = [p for p in ax.patches if isinstance(p, matplotlib.patches.Rectangle)]
    outline = [r for r in rects if r.get_zorder() == 10]
    black = sorted((r for r in rects if r.get_zorder() == 11), key=lambda r: r.get_x())
    lines = [ln for ln in ax.lines if ln.get_zorder() == 12]
    labels = [t for t in plain_texts(ax) if t.get_zorder() == 13]
    return outline, black, lines, labels


def test_scale_bar_at_1_to_1000(ax):
    assert plots.add_scale_bar(ax, 1000) is None
    outline, black, lines, labels = bar_parts(ax)

    end_x = 1190 - 190 * 0.05
    start_x, start_y, height = end_x - 40, 5000 + 160 * 0.02, 160 * 0.015
    (rect,) = outline
    assert (rect.get_x(), rect.get_y()) == pytest.approx((start_x, start_y))
    assert (rect.get_width(), rect.get_height()) == pytest.approx((40, height))
    assert rect.get_facecolor() == (1, 1, 1, 1) and rect.get_edgecolor() == (0, 0, 0, 1)
    assert rect.get_linewidth() == 1

    # Black, white, black, white from the left, 10 m each.
    assert [r.get_x() for r in black] == pytest.approx([start_x, start_x + 20])
    assert all(r.get_width() == 10 and r.get_linewidth() == 0 for r in black)
    assert all(r.get_facecolor() == (0, 0, 0, 1) for r in black)

    # Four dividers through the bar, five ticks on its top edge.
    dividers = [ln for ln in lines if ln.get_ydata()[0] == pytest.approx(start_y)]
    ticks = [ln for ln in lines if ln.get_ydata()[0] == pytest.approx(start_y + height)]
    assert [ln.get_xdata()[0] for ln in dividers] == pytest.approx([start_x + 10 * k for k in (1, 2, 3, 4)])
    assert [ln.get_xdata()[0] for ln in ticks] == pytest.approx([start_x + 10 * k for k in range(5)])
    assert all(ln.get_ydata()[1] == pytest.approx(start_y + height * 1.5) for ln in ticks)
    assert all(ln.get_color() == "black" and ln.get_linewidth() == 1 for ln in lines)

    assert [t.get_text() for t in labels] == ["20", "10", "0", "10", "20", "m"]
    label_y = start_y + height + height * 0.5 * 1.2
    assert [t.get_position() for t in labels[:5]] == pytest.approx(
        [(start_x + 10 * k, label_y) for k in range(5)])
    assert labels[5].get_position() == pytest.approx((start_x + 40 + 190 * 0.01, label_y))
    assert [t.get_ha() for t in labels] == ["center"] * 5 + ["left"]
    assert all(t.get_va() == "bottom" and t.get_fontsize() == 9 and t.get_fontweight() == "bold"
               for t in labels)


@pytest.mark.parametrize("scale, step, labels", [
    (250, 2, ["4", "2", "0", "2", "4"]),
    (500, 5, ["10", "5", "0", "5", "10"]),
    (1200, 10, ["20", "10", "0", "10", "20"]),        # 15: equally far from 10 and 20
    (1500, 20, ["40", "20", "0", "20", "40"]),
    (2500, 25, ["50", "25", "0", "25", "50"]),
    (7500, 100, ["200", "100", "0", "100", "200"]),
    (20000, 200, ["400", "200", "0", "200", "400"]),  # 2.5 hundreds round to even
    (25000, 300, ["600", "300", "0", "300", "600"]),
    (60000, 800, ["1600", "800", "0", "800", "1600"]),  # 7.5 hundreds round to even
    (2000.0, 25, ["50", "25", "0", "25", "50"]),
])
def test_scale_bar_step_and_labels(ax, scale, step, labels):
    plots.add_scale_bar(ax, scale)
    outline, black, _, texts = bar_parts(ax)
    assert outline[0].get_width() == 4 * step
    assert [r.get_width() for r in black] == [step, step]
    assert [t.get_text() for t in texts] == labels + ["m"]
    # The right end stays 5 % of the view width in from the right edge.
    assert outline[0].get_x() + outline[0].get_width() == pytest.approx(1190 - 190 * 0.05)


def test_a_bar_longer_than_the_view_starts_left_of_it(ax):
    plots.add_scale_bar(ax, 25000)
    (outline,), _, _, _ = bar_parts(ax)
    assert outline.get_x() < ax.get_xlim()[0]


def test_position_does_not_move_the_bar(ax):
    def drawn(a):
        return ([(p.get_x(), p.get_y(), p.get_width()) for p in a.patches],
                [(tuple(ln.get_xdata()), tuple(ln.get_ydata())) for ln in a.lines],
                [(t.get_text(), t.get_position()) for t in a.texts])

    plots.add_scale_bar(ax, 1000)
    other = matplotlib.figure.Figure().add_axes([0, 0, 1, 1])
    other.set_xlim(ax.get_xlim())
    other.set_ylim(ax.get_ylim())
    plots.add_scale_bar(other, 1000, position=(0.1, 0.1))
    assert drawn(other) == drawn(ax)


def test_scale_bar_draws_through_the_module_patches(ax, monkeypatch):
    made = []

    class Rectangle(matplotlib.patches.Rectangle):
        def __init__(self, *args, **kwargs):
            made.append((args, kwargs))
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(plots.patches, "Rectangle", Rectangle)
    plots.add_scale_bar(ax, 1000)
    assert [kw["zorder"] for _, kw in made] == [10, 11, 11]
    assert made[0][1] == {"linewidth": 1, "edgecolor": "black", "facecolor": "white", "zorder": 10}
    assert made[1][1] == {"linewidth": 0, "facecolor": "black", "zorder": 11}


def test_infinite_scale_fails_like_round(ax):
    with pytest.raises(OverflowError, match="cannot convert float infinity to integer"):
        plots.add_scale_bar(ax, float("inf"))
    assert len(ax.patches) == 0 and len(ax.lines) == 0
