#!/usr/bin/env python3
"""Benchmark of kavu.plots.generate_plot against the cost of a blank page.

    PYTHONPATH=build/dev-plots-3.8/site:host .venv-3.8/bin/python bench/bench_plots.py
    ... bench/bench_plots.py --seconds 10 --out bench_plots.md

Two plans, each with neighbours and roads:

* small: plot 1001 of the synthetic cadastre (dev/sample_data.py), a
  600 m² plot with 6 beacons, its neighbours within 150 m and the street
  centre lines within 300 m, drawn at 1:500;
* large: a 620 m by 410 m estate with 96 beacons (most of its legs too short
  to label at its scale, so they go to the schedule), 40 neighbouring
  parcels around it and roads as centre lines and as road areas, drawn at
  1:5000.

For each it prints plans per second beside the limit measured in the same
run: an empty figure of the same page size (190 x 160 mm), created through
pyplot, saved as PNG at 300 dpi into memory and closed. It also prints the
share of a plan's time spent outside matplotlib's drawing and saving: the
time of everything except pyplot.figure, Figure.add_axes, the Axes calls the
plan makes (limits, fill, plot, text, annotate, add_patch), the rectangles
of the scale bar, Figure.savefig and pyplot.close -- that is the projection,
shapely, the plan arithmetic, the text forms and the base64 encoding.

Then the print sheet beside the plan: for the same two parcels and two
hand-made ones (the deep U and the 40-beacon parcel of the plan tests),
rounds that interleave one plan (generate_plot, PNG), one sheet as PDF and
one sheet as PNG (generate_plan_sheet, 300 dpi), each call timed; it prints
the median time per call with its 10th to 90th percentile spread, the share
of it spent inside matplotlib (the entry points above, and the text
measurements and moves of the label settling), the ratio of each sheet to
the plan, with the paper and scale chosen, and the floor: an empty page of
that paper saved in that format. --core N pins the process to one
core (as taskset -c N does) and says so; the load average is printed.

Results go to standard output (and with --out to a Markdown file); nothing
asserts a time.
"""

import base64
import contextlib
import functools
import io
import logging
import math
import os
import platform
import random
import sys
import time

import harness

PAGE_MM = (190, 160)


# ---- the two plans ---------------------------------------------------------------------------


def small_case():
    import sample_plans
    parcels, roads = sample_plans.records_from_layout("1001", "small")
    return parcels, "1001", roads


def large_case(seed=11):
    """An irregular estate around a point near 7.5°E 9°N, in Web Mercator."""
    import sample_plans
    from pyproj import Transformer
    from shapely.geometry import LineString, Polygon, box, mapping

    to_3857 = Transformer.from_crs("EPSG:26332", "EPSG:3857", always_xy=True)
    rng = random.Random(seed)
    e0, n0 = 334_000.0, 989_000.0

    def merc(points):
        return [to_3857.transform(e0 + x, n0 + y) for x, y in points]

    # 96 beacons on a wobbly ellipse 620 m by 410 m, counter-clockwise: 86
    # close together on the northern half, 10 far apart on the southern.
    angles = [math.pi * i / 86 for i in range(86)] + [math.pi + math.pi * i / 10 for i in range(10)]
    ring = []
    for a in angles:
        r = 1 + 0.06 * math.sin(5 * a) + rng.uniform(-0.02, 0.02)
        ring.append((310 * r * math.cos(a), 205 * r * math.sin(a)))
    ring_3857 = merc(ring)
    beacons = [("EB%d" % (i + 1), xy) for i, xy in enumerate(ring_3857)]
    parcels = [sample_plans.parcel_record("E-1", "Z99", round(Polygon(ring).area, 2),
                                          ring_3857 + [ring_3857[0]], beacons)]
    estate = Polygon(ring)
    k = 0
    for gx in range(-4, 4):
        for gy in range(-3, 3):
            cell = box(gx * 120 + 5, gy * 120 + 5, gx * 120 + 115, gy * 120 + 115)
            if estate.contains(cell):
                continue
            part = cell.difference(estate)
            if part.geom_type != "Polygon" or part.area < 100:
                continue
            k += 1
            coords = merc(list(part.exterior.coords))
            parcels.append(sample_plans.parcel_record("N-%d" % k, "Z99", round(part.area, 2), coords))
            if k == 40:
                break
        if k == 40:
            break
    roads = []
    for y in (-300, -60, 250):
        roads.append({"geometry": mapping(LineString(merc([(-700, y), (700, y + 15)]))), "width_m": 15})
    for x in (-420, 0, 430):
        roads.append({"geometry": mapping(LineString(merc([(x, -500), (x - 20, 500)]))), "width_m": 10})
    for x0 in (-600, 350):
        roads.append({"geometry": mapping(Polygon(merc([(x0, -420), (x0 + 250, -420),
                                                        (x0 + 250, -400), (x0, -400)])))})
    return parcels, "E-1", roads


# ---- timing ---------------------------------------------------------------------------------------


class MatplotlibClock(object):
    """Time spent inside matplotlib's drawing and saving entry points (the
    outermost call only, so nested calls are not counted twice)."""

    def __init__(self):
        import matplotlib.axes
        import matplotlib.figure
        import matplotlib.patches
        import matplotlib.pyplot as plt

        self.inside = 0.0
        self._depth = 0
        self._undo = []
        targets = [(plt, "figure"), (plt, "close"), (matplotlib.figure.Figure, "add_axes"),
                   (matplotlib.figure.Figure, "savefig"), (matplotlib.patches.Rectangle, "__init__")]
        import matplotlib.backends.backend_agg
        import matplotlib.text
        targets += [(matplotlib.axes.Axes, n) for n in
                    ("set_aspect", "set_xlim", "set_ylim", "axis", "fill", "plot", "text", "annotate",
                     "add_patch", "get_xlim", "get_ylim", "set_xticks", "set_yticks")]
        # the label settling measures texts and moves some of them
        targets += [(matplotlib.text.Text, n) for n in
                    ("get_window_extent", "set_rotation", "set_position", "set_visible", "set_rotation_mode")]
        targets += [(matplotlib.backends.backend_agg.FigureCanvasAgg, "get_renderer")]
        for owner, name in targets:
            self._wrap(owner, name)

    def _wrap(self, owner, name):
        original = owner.__dict__[name] if name in owner.__dict__ else getattr(owner, name)
        clock = self

        @functools.wraps(original)
        def timed(*args, **kwargs):
            if clock._depth:
                return original(*args, **kwargs)
            clock._depth += 1
            t0 = time.perf_counter()
            try:
                return original(*args, **kwargs)
            finally:
                clock.inside += time.perf_counter() - t0
                clock._depth -= 1

        setattr(owner, name, timed)
        self._undo.append((owner, name, original))

    def restore(self):
        for owner, name, original in reversed(self._undo):
            setattr(owner, name, original)


def rate(fn, seconds, warmup=2):
    for _ in range(warmup):
        fn()
    n, t0 = 0, time.perf_counter()
    while True:
        fn()
        n += 1
        elapsed = time.perf_counter() - t0
        if elapsed >= seconds and n >= 3:
            return n / elapsed, elapsed / n


def empty_page(page_mm=PAGE_MM, fmt="png"):
    import matplotlib.pyplot as plt
    fig = plt.figure(figsize=(page_mm[0] / 25.4, page_mm[1] / 25.4), dpi=300)
    buf = io.BytesIO()
    fig.savefig(buf, format=fmt, dpi=300, transparent=False)
    plt.close(fig)
    return base64.b64encode(buf.getvalue())


def fixture_case(kind):
    sys.path.append(os.path.join(harness.ROOT, "tests", "python"))
    import plan_fixtures
    record = plan_fixtures.crowded_parcel(kind)
    neighbour = plan_fixtures.parcel(5, [(-30, -20), (-2, -20), (-2, 60), (-30, 60)], name="Plot 5")
    return [record, neighbour], record["parcel_number"], []


def percentile(values, q):
    v = sorted(values)
    k = (len(v) - 1) * q
    lo, hi = int(math.floor(k)), int(math.ceil(k))
    return v[lo] + (v[hi] - v[lo]) * (k - lo)


def empty_floor(page_mm, fmt, runs=3):
    """Median time of an empty page of that size saved at 300 dpi."""
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        empty_page(page_mm, fmt)
        times.append(time.perf_counter() - t0)
    return percentile(times, 0.5)


def compare_sheet(plots, cases, rounds):
    """Interleaved rounds of plan, PDF sheet and PNG sheet per case: rows of
    medians, spreads, matplotlib shares and ratios."""
    rows = []
    clock = MatplotlibClock()
    try:
        for name, (parcels, number, roads) in cases:
            sink = io.StringIO()
            calls = {
                "plan PNG": lambda: plots.generate_plot(parcels, number, roads),
                "sheet PDF": lambda: plots.generate_plan_sheet(parcels, number, roads, format="pdf"),
                "sheet PNG": lambda: plots.generate_plan_sheet(parcels, number, roads, format="png"),
            }
            with contextlib.redirect_stdout(sink):
                sheet = calls["sheet PDF"]()
                for fn in calls.values():
                    fn()  # warm-up
                times = {k: [] for k in calls}
                inside = {k: [] for k in calls}
                for _ in range(rounds):
                    for kind, fn in calls.items():
                        before = clock.inside
                        t0 = time.perf_counter()
                        fn()
                        times[kind].append(time.perf_counter() - t0)
                        inside[kind].append(clock.inside - before)
            plan_median = percentile(times["plan PNG"], 0.5)
            floors = {"plan PNG": empty_floor(PAGE_MM, "png"), "sheet PDF": empty_floor(sheet["page_mm"], "pdf"),
                      "sheet PNG": empty_floor(sheet["page_mm"], "png")}
            for kind in calls:
                med = percentile(times[kind], 0.5)
                rows.append((name, kind, "%s %s 1:%d" % (sheet["paper"], sheet["orientation"], sheet["scale"])
                             if kind != "plan PNG" else "190 x 160 mm",
                             med * 1000, percentile(times[kind], 0.1) * 1000, percentile(times[kind], 0.9) * 1000,
                             sum(inside[kind]) / sum(times[kind]), med / plan_median, floors[kind] * 1000))
    finally:
        clock.restore()
    return rows


def main(argv=None):
    ap = harness.arguments(__doc__, seconds=5.0, out=None)
    ap.add_argument("--sheet-rounds", type=int, default=15, help="interleaved rounds of the sheet comparison")
    ap.add_argument("--no-rate", action="store_true", help="leave out the plans-per-second table")
    ap.add_argument("--core", type=int, help="pin the process to this core (as taskset -c does)")
    args = harness.parse(ap, argv)
    pinned = "not pinned"
    if args.core is not None:
        os.sched_setaffinity(0, {args.core})
        pinned = "pinned to core %d (sched_setaffinity, as taskset -c %d)" % (args.core, args.core)

    # The host logger would write one line per plan to standard error; keep
    # the call, drop the output.
    logging.getLogger().addHandler(logging.NullHandler())
    import matplotlib
    import numpy
    import pyproj
    import shapely

    import kavu.plots as plots

    cases = [("small", small_case()), ("large", large_case())]
    limit_rate, limit_time = rate(empty_page, args.seconds) if not args.no_rate else (float("nan"),) * 2
    rows = []
    for name, (parcels, number, roads) in ([] if args.no_rate else cases):
        sink = io.StringIO()

        def plan():
            with contextlib.redirect_stdout(sink):
                return plots.generate_plot(parcels, number, roads)

        _, _, scale, schedule = plan()
        plan_rate, plan_time = rate(plan, args.seconds)

        clock = MatplotlibClock()
        try:
            runs, total, t0 = 0, 0.0, time.perf_counter()
            while time.perf_counter() - t0 < args.seconds / 2 or runs < 3:
                t1 = time.perf_counter()
                plan()
                total += time.perf_counter() - t1
                runs += 1
            inside = clock.inside
        finally:
            clock.restore()
        outside_share = 1 - inside / total
        rows.append((name, len(parcels[0].get("boundary", [])), len(parcels) - 1, len(roads), scale,
                     len(schedule), plan_rate, plan_time, limit_rate, plan_rate / limit_rate,
                     outside_share, (total - inside) / runs))

    head = ("| plan | beacons | neighbours | roads | scale | scheduled legs | plans/s | ms/plan "
            "| empty page/s (limit) | plan/limit | outside matplotlib | ms outside |")
    lines = [
        "kavu.plots.generate_plot, %s x %s mm at 300 dpi; CPython %s, numpy %s, matplotlib %s, "
        "shapely %s, pyproj %s; %s" % (PAGE_MM[0], PAGE_MM[1], platform.python_version(), numpy.__version__,
                                       matplotlib.__version__, shapely.__version__, pyproj.__version__,
                                       platform.machine()),
        "",
        head,
        "|" + "|".join(["---"] * (head.count("|") - 1)) + "|",
    ]
    for (name, beacons, neighbours, roads, scale, scheduled, plan_rate, plan_time, lim, ratio, share,
         outside_ms) in rows:
        lines.append("| %s | %d | %d | %d | 1:%s | %d | %.2f | %.1f | %.2f | %.0f %% | %.1f %% | %.1f |"
                     % (name, beacons, neighbours, roads, scale, scheduled, plan_rate, plan_time * 1000, lim,
                        ratio * 100, share * 100, outside_ms * 1000))
    lines.append("")
    lines.append("empty page: pyplot.figure, savefig as PNG at 300 dpi, close: %.1f ms" % (limit_time * 1000))

    sheet_cases = cases + [("U", fixture_case("U")), ("40-beacon", fixture_case("40-beacon"))]
    load_before = os.getloadavg()
    sheet_rows = compare_sheet(plots, sheet_cases, args.sheet_rounds)
    load_after = os.getloadavg()
    head = ("| parcel | drawing | page | median ms | p10-p90 ms | in matplotlib | / plan | empty page ms |")
    lines += ["", "Plan and print sheet, %d interleaved rounds, %s; load average %.2f before, %.2f after"
              % (args.sheet_rounds, pinned, load_before[0], load_after[0]), "", head,
              "|" + "|".join(["---"] * (head.count("|") - 1)) + "|"]
    for name, kind, page, med, p10, p90, share, ratio, floor in sheet_rows:
        lines.append("| %s | %s | %s | %.0f | %.0f-%.0f | %.0f %% | %.2f | %.0f |"
                     % (name, kind, page, med, p10, p90, share * 100, ratio, floor))
    lines.append("")
    lines.append("empty page: the same paper with nothing on it, saved in that format at 300 dpi (the floor)")
    text = "\n".join(lines)
    print(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
