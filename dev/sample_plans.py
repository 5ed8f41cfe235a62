#!/usr/bin/env python3
"""Save a few survey plans as PNG files, for people to look at.

    python dev/sample_plans.py                      # out/plans/, from the synthetic cadastre
    python dev/sample_plans.py --out /tmp/plans --plots 1001 1196
    python dev/sample_plans.py --dsn postgresql://kavu@127.0.0.1:5432/kavu   # a loaded database

The parcels, their beacons and the roads come from dev/sample_data.py
(computed in memory, no database needed) or, with --dsn, from the tables of
the schema "GIS" that sample_data.py loads. Bearings and distances of the
boundary legs are worked out here, the way the host application would hand
them over ("DDD°", "MM'", metres). Besides one plan per parcel on the
default 190 x 160 mm page, the first parcel is also drawn on an A4
landscape page and inside a 400 m bounding box, and once with its roads as
road areas instead of centre lines.

Needs kavu.plots importable and the host's logger module on the path:
    PYTHONPATH=build/dev-plots-3.8/site:host .venv-3.8/bin/python dev/sample_plans.py
"""

import argparse
import base64
import contextlib
import io
import json
import math
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
for _d in (HERE, os.path.join(ROOT, "host")):
    if _d not in sys.path:
        sys.path.append(_d)

import sample_data  # noqa: E402

NEIGHBOUR_RADIUS_M = 150   # Web Mercator metres around the selected parcel
ROAD_RADIUS_M = 300


# ---- records as the host application hands them over -------------------------------------


def _to_plan():
    from pyproj import Transformer
    return Transformer.from_crs("EPSG:3857", "EPSG:26332", always_xy=True)


def leg_fields(points_3857):
    """Bearing (degrees and minutes, clockwise from grid north) and length of
    the leg from each beacon to the next, measured in EPSG:26332."""
    to_plan = _to_plan()
    pts = [to_plan.transform(x, y) for x, y in points_3857]
    out = []
    for i, (x, y) in enumerate(pts):
        nx, ny = pts[(i + 1) % len(pts)]
        bearing = math.degrees(math.atan2(nx - x, ny - y)) % 360
        deg = int(bearing)
        minutes = int(round((bearing - deg) * 60))
        if minutes == 60:
            deg, minutes = (deg + 1) % 360, 0
        out.append({"bearing_deg_to_next": "%d°" % deg, "bearing_min_to_next": "%02d'" % minutes,
                    "distance_to_next": round(math.hypot(nx - x, ny - y), 2)})
    return out


def parcel_record(plot_no, zone, area, ring, beacons=None):
    rec = {"parcel_number": plot_no, "geometry": {"type": "Polygon", "coordinates": [ring]},
           "name": "%s/%s" % (zone, plot_no), "area": area}
    if beacons is not None:
        legs = leg_fields([b[1] for b in beacons])
        rec["boundary"] = [dict({"geometry": {"type": "Point", "coordinates": list(xy)}, "beacon_name": name},
                                **leg) for (name, xy), leg in zip(beacons, legs)]
    return rec


def _near(ring, centre, radius):
    return any(abs(x - centre[0]) <= radius and abs(y - centre[1]) <= radius for x, y in ring)


def records_from_layout(plot_no, size):
    lay = sample_data.layout(size)
    target = lay.plot(plot_no)
    xs = [c[0] for c in target["ring"]]
    ys = [c[1] for c in target["ring"]]
    centre = (sum(xs) / len(xs), sum(ys) / len(ys))
    parcels = []
    for p in lay.plots():
        if p["PLOT_NO"] == plot_no:
            beacons = [(b["BEACON_NO"], (b["x"], b["y"])) for b in p["beacons"]]
            parcels.insert(0, parcel_record(p["PLOT_NO"], p["CADZONE"], p["AREA_SYSTEM"], p["ring"], beacons))
        elif _near(p["ring"], centre, NEIGHBOUR_RADIUS_M):
            parcels.append(parcel_record(p["PLOT_NO"], p["CADZONE"], p["AREA_SYSTEM"], p["ring"]))
    roads = [{"geometry": {"type": "LineString", "coordinates": [list(c) for c in r["line"]]},
              "name": r["name"], "width_m": r["width_m"]}
             for r in lay.roads() if _near(r["line"], centre, ROAD_RADIUS_M)]
    return parcels, roads


_DSN_QUERY = r"""
WITH t AS (SELECT "ID" AS id, "GEOMETRY" AS g FROM "GIS"."PLOT" WHERE "PLOT_NO" = :'plot_no')
SELECT json_build_object(
  'target', (SELECT id FROM t),
  'plots', (SELECT coalesce(json_agg(json_build_object(
        'id', p."ID", 'plot_no', p."PLOT_NO", 'zone', p."CADZONE", 'area', p."AREA_SYSTEM",
        'geometry', ST_AsGeoJSON(p."GEOMETRY")::json) ORDER BY p."ID"), '[]')
      FROM "GIS"."PLOT" p, t WHERE ST_DWithin(p."GEOMETRY", t.g, :radius)),
  'beacons', (SELECT coalesce(json_agg(json_build_object(
        'name', b."BEACON_NO", 'geometry', ST_AsGeoJSON(b."GEOMETRY")::json) ORDER BY pb.seq), '[]')
      FROM t JOIN "GIS"."PLOT_BEACON" pb ON pb.plot_id = t.id JOIN "GIS"."BEACON" b ON b."ID" = pb.beacon_id),
  'roads', (SELECT coalesce(json_agg(json_build_object(
        'name', r.name, 'width_m', r.width_m, 'geometry', ST_AsGeoJSON(r.geometry)::json) ORDER BY r.id), '[]')
      FROM "GIS"."ROADS" r, t WHERE ST_DWithin(r.geometry, t.g, :road_radius)));
"""


def records_from_database(dsn, plot_no):
    psql = sample_data._psql_binary()
    proc = subprocess.run(
        [psql, "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-v", "plot_no=%s" % plot_no,
         "-v", "radius=%d" % NEIGHBOUR_RADIUS_M, "-v", "road_radius=%d" % ROAD_RADIUS_M,
         sample_data.libpq_dsn(dsn)],
        input=_DSN_QUERY, stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, check=False)
    if proc.returncode != 0:
        raise SystemExit("psql failed: %s" % proc.stderr.strip())
    data = json.loads(proc.stdout)
    if data["target"] is None:
        raise SystemExit("plot %s is not in the database" % plot_no)
    parcels = []
    for p in data["plots"]:
        ring = [tuple(c) for c in p["geometry"]["coordinates"][0]]
        if p["id"] == data["target"]:
            beacons = [(b["name"], tuple(b["geometry"]["coordinates"])) for b in data["beacons"]]
            parcels.insert(0, parcel_record(p["plot_no"], p["zone"], p["area"], ring, beacons))
        else:
            parcels.append(parcel_record(p["plot_no"], p["zone"], p["area"], ring))
    return parcels, data["roads"]


def road_areas(roads):
    """The centre lines as road areas of their width (in Web Mercator metres,
    close enough for a picture)."""
    from shapely.geometry import mapping, shape
    return [{"geometry": mapping(shape(r["geometry"]).buffer(r.get("width_m", 10) / 2, cap_style=2))}
            for r in roads]


# ---- drawing -------------------------------------------------------------------------------


def save_plan(path, parcels, plot_no, roads, **kwargs):
    import kavu.plots as plots
    with contextlib.redirect_stdout(io.StringIO()):   # the renderer prints each plan's scale
        image64, page, scale, schedule = plots.generate_plot(parcels, plot_no, roads, **kwargs)
    with open(path, "wb") as f:
        f.write(base64.b64decode(image64))
    return page, scale, schedule


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--out", default=os.path.join(ROOT, "out", "plans"), help="folder for the PNG files")
    ap.add_argument("--size", default="small", choices=sorted(sample_data.SIZES), help="synthetic dataset")
    ap.add_argument("--dsn", help="read the parcels from this database instead (schema \"GIS\")")
    ap.add_argument("--plots", nargs="*", help="plot numbers (default: the dataset's known plots)")
    args = ap.parse_args(argv)

    numbers = args.plots or sample_data.known_plot_numbers(args.size)
    os.makedirs(args.out, exist_ok=True)
    saved = []
    for i, plot_no in enumerate(numbers):
        if args.dsn:
            parcels, roads = records_from_database(args.dsn, plot_no)
        else:
            parcels, roads = records_from_layout(plot_no, args.size)
        variants = [("", {}, roads)]
        if i == 0:
            from pyproj import Transformer
            from shapely.geometry import shape
            c = shape(parcels[0]["geometry"]).centroid
            cx, cy = Transformer.from_crs("EPSG:3857", "EPSG:26332", always_xy=True).transform(c.x, c.y)
            variants += [
                ("_a4", {"max_width_mm": 297, "max_height_mm": 210}, roads),
                ("_box400m", {"bounding_box": (cx - 200, cy - 200, cx + 200, cy + 200)}, roads),
                ("_road_areas", {}, road_areas(roads)),
            ]
        for suffix, kwargs, road_data in variants:
            path = os.path.join(args.out, "plan_%s%s.png" % (plot_no, suffix))
            page, scale, schedule = save_plan(path, parcels, plot_no, road_data, **kwargs)
            saved.append(path)
            print("%s  page %s x %s mm  1:%s  %d neighbours, %d roads, %d beacons, %d legs in the schedule"
                  % (path, page[0], page[1], scale, len(parcels) - 1, len(road_data),
                     len(parcels[0].get("boundary", [])), len(schedule)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
