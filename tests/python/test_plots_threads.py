"""Each call saves and closes the figure it made, whatever else is going on
with pyplot in the process: other figures made current, other threads
rendering at the same time."""

import sys
import threading
import time

import matplotlib._pylab_helpers
import matplotlib.pyplot as plt
import pytest

import kavu.plots as plots
from plan_fixtures import (IGNORE_TRANSFORM_DEPRECATION, decode_png, line_geojson, no_figure_left_open,  # noqa: F401
                           parcel)

pytestmark = IGNORE_TRANSFORM_DEPRECATION

SHAPES = {
    101: [(0, 0), (40, 0), (40, 30), (0, 30)],
    102: [(0, 0), (60, 0), (30, 45)],
    103: [(0, 0), (50, 0), (50, 20), (20, 20), (20, 45), (0, 45)],
    104: [(0, 0), (25, -5), (35, 10), (20, 25), (-5, 15)],
    105: [(0, 0), (200, 0), (200, 120), (0, 120)],        # another scale
}


def records():
    out = []
    for number, ring in SHAPES.items():
        names = ["%d-%d" % (number, i) for i in range(len(ring))]
        out.append(parcel(number, ring, names, name="Plot %d" % number))
    return out


ROADS = [{"geometry": line_geojson([(-50, -8), (250, -8)])}]


@pytest.fixture(scope="module")
def serial_images():
    recs = records()
    return {n: plots.generate_plot(recs, n, ROADS)[0] for n in SHAPES}


def test_another_figure_made_current_midway_is_neither_saved_nor_closed(monkeypatch, serial_images):
    intruders = []
    original = plots.add_north_arrow

    def add_north_arrow(ax, *args, **kwargs):
        intruders.append(plt.figure())       # someone else's figure becomes pyplot's current one
        return original(ax, *args, **kwargs)

    monkeypatch.setattr(plots, "add_north_arrow", add_north_arrow)
    image64, _, _, _ = plots.generate_plot(records(), 103, ROADS)
    assert image64 == serial_images[103]
    assert plt.get_fignums() == [intruders[0].number]   # ours is closed, theirs is theirs
    plt.close(intruders[0])


def test_concurrent_renders_each_get_their_own_parcel(serial_images):
    recs = records()
    rounds = 3
    results = {n: [] for n in SHAPES}
    errors = []
    start = threading.Barrier(len(SHAPES))

    def worker(number):
        try:
            start.wait()
            for _ in range(rounds):
                results[number].append(plots.generate_plot(recs, number, ROADS))
        except BaseException as e:   # reported below, in the main thread
            errors.append((number, e))

    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)      # switch threads as often as the interpreter allows
    try:
        threads = [threading.Thread(target=worker, args=(n,)) for n in SHAPES]
        for t in threads:
            t.start()
        for t in threads:
            t.join(300)
    finally:
        sys.setswitchinterval(old_interval)

    assert errors == []
    for number, outs in results.items():
        assert len(outs) == rounds
        for image64, page, _scale, _schedule in outs:
            assert image64 == serial_images[number], "parcel %d got another plan" % number
            assert page == (190, 160)
    assert {outs[0][2] for outs in results.values()} == {500, 1500}
    assert decode_png(serial_images[105]).size == (2244, 1889)


def test_figures_are_never_shared_while_pyplot_numbers_them(monkeypatch, serial_images):
    # pyplot picks a new figure's number, then looks that number up, then
    # registers the new figure: a render that looks up while another one has
    # just registered the same number is handed the other's figure. A pause
    # in the look-up makes that window wide enough to hit every time.
    gcf = matplotlib._pylab_helpers.Gcf
    lookup = gcf.get_fig_manager.__func__

    def slow_lookup(cls, num):
        time.sleep(0.05)
        return lookup(cls, num)

    monkeypatch.setattr(gcf, "get_fig_manager", classmethod(slow_lookup))
    recs = records()
    numbers = [101, 102, 103]
    got, errors = {}, []
    start = threading.Barrier(len(numbers))

    def worker(number):
        try:
            start.wait()
            got[number] = plots.generate_plot(recs, number, ROADS)[0]
        except BaseException as e:
            errors.append((number, e))

    threads = [threading.Thread(target=worker, args=(n,)) for n in numbers]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert errors == []
    assert all(got[n] == serial_images[n] for n in numbers)


def test_a_render_started_from_inside_pyplot_does_not_hang(monkeypatch, serial_images):
    figure = plt.figure
    nested = []

    def figure_and_another_plan(*args, **kwargs):
        if not nested:
            nested.append(None)
            nested[0] = plots.generate_plot(records(), 102, ROADS)[0]
        return figure(*args, **kwargs)

    monkeypatch.setattr(plt, "figure", figure_and_another_plan)
    done = {}
    t = threading.Thread(target=lambda: done.update(image=plots.generate_plot(records(), 101, ROADS)[0]),
                         daemon=True)
    t.start()
    t.join(60)
    assert not t.is_alive(), "the render waited for itself"
    assert done["image"] == serial_images[101] and nested[0] == serial_images[102]
