#!/usr/bin/env python3
"""Save a few print sheets of survey plans (PDF and PNG), for people to look at.

    PYTHONPATH=build/dev-sheet-3.8/site:host .venv-3.8/bin/python dev/sample_sheets.py
    ... dev/sample_sheets.py --out /tmp/sheets

Writes to out/sheets/ (git-ignored):

* convex-1001.pdf/.png: plot 1001 of the synthetic cadastre (dev/sample_data.py),
  its neighbours and named streets, LGA and district as the cadastre has them;
* u.pdf/.png: the deep U of the plan tests, whose names at the foot of the notch
  would cross;
* 40-beacon.pdf/.png: the 40-beacon parcel of the plan tests, every leg short
  enough to go to the numbered schedule.

Each line printed names the file with its paper, orientation and scale.
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
for _d in (HERE, os.path.join(ROOT, "host"), os.path.join(ROOT, "tests", "python")):
    if _d not in sys.path:
        sys.path.append(_d)

DRAWN_ON = "2026-12-19"


def cadastre_case(plot_no="1001", size="small"):
    import sample_data
    import sample_plans

    parcels, roads = sample_plans.records_from_layout(plot_no, size)
    for p in parcels[1:]:
        p["name"] = "Plot " + p["parcel_number"]
    parcels[0]["name"] = "Plot " + plot_no
    lay = sample_data.layout(size)
    plot = lay.plot(plot_no)
    lga = next(a["name"] for a in lay.lgas if a["id"] == plot["lga_id"])
    district = next(d["name"] for d in lay.districts if d["id"] == plot["district_id"])
    return parcels, plot_no, roads, lga, district


def fixture_case(kind):
    import plan_fixtures

    record = plan_fixtures.convex_parcel() if kind == "convex" else plan_fixtures.crowded_parcel(kind)
    neighbour = plan_fixtures.parcel(5, [(-30, -20), (-2, -20), (-2, 60), (-30, 60)], name="Plot 5")
    return [record, neighbour], record["parcel_number"], None, "Kavu", "Kavu Central"


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--out", default=os.path.join(ROOT, "out", "sheets"), help="folder for the files")
    args = ap.parse_args(argv)
    import logging
    logging.getLogger().addHandler(logging.NullHandler())
    import kavu.plots as plots

    os.makedirs(args.out, exist_ok=True)
    cases = [("convex-1001", cadastre_case()), ("u", fixture_case("U")), ("40-beacon", fixture_case("40-beacon"))]
    for name, (parcels, number, roads, lga, district) in cases:
        for fmt in ("pdf", "png"):
            drawn = plots.generate_plan_sheet(parcels, number, roads, "parcel_number", lga, district, DRAWN_ON, fmt)
            path = os.path.join(args.out, "%s.%s" % (name, fmt))
            with open(path, "wb") as f:
                f.write(drawn["content"])
            print("%s  %s %s 1:%d, %d beacons, %d short legs" % (
                path, drawn["paper"], drawn["orientation"], drawn["scale"], len(drawn["coordinates"]),
                len(drawn["schedule"])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
