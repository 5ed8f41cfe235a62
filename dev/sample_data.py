#!/usr/bin/env python3
"""Deterministic synthetic cadastre in the schema "GIS" (EPSG:3857).

    python dev/sample_data.py --dsn postgresql://kavu@127.0.0.1:5432/kavu --size small
    python dev/sample_data.py --size large --facts      # print the facts, no database

The dataset lies around 7.4°E 9.0°N, inside EPSG:26332 (UTM zone 32N on the
Minna datum), and is a strict hierarchy laid out on one grid:

* "GIS"."LGAs"      local government areas, a grid of rectangles;
* "GIS"."Districts" each LGA split into a grid of districts ("lga_id");
* "GIS"."CadZones"  each district split into a grid of cadastral zones
                    ("district_id"), named like "A07" (letter of the LGA,
                    number of the zone within it);
* "GIS"."PLOT"      each zone holds a grid of street blocks; a block is two
                    back-to-back rows of plots fronting the streets on its
                    long sides, the back line between them anywhere from 30 %
                    to 70 % of its depth, or now and then one estate filling
                    the block (a school, a park). Along a row, plots have
                    frontages from a wide log-normal spread (6 m to over
                    100 m), boundaries between neighbours skewed a little; a
                    few are L-shaped (reaching behind a shallow neighbour) or
                    U-shaped (wrapped round one), a few have many beacons
                    along an irregular frontage. "CADZONE" holds the zone's
                    name; "PLOT_NO" is a text number, unique in the dataset
                    ("1001", "1002", ...); "AREA_SYSTEM" is the ground area in m².
* "GIS"."BEACON"    one beacon at every vertex of every plot boundary, in
                    boundary order (4 to 30 or so per plot). Beacons are NOT
                    shared: where two plots meet, each plot has its own beacon
                    (the two coincide), the way separate survey plans each
                    record their own marks.
* "GIS"."PLOT_BEACON" (plot_id, beacon_id, seq): the boundary of each plot as
                    its beacons in ring order (seq from 1), counter-clockwise.
* "GIS"."ROADS"     street centre lines (LineString) along the gaps between
                    blocks, one per zone side and street; id, name,
                    road_class ("collector" on zone edges, else "local"),
                    width_m (15 m collectors, local streets of 7.5 to 15 m).

Everything comes from a fixed seed and plain arithmetic (random.Random.random
only), so every Python version produces the same rows. Each block draws its
plan (its parcels' kinds and beacon counts) from one stream and its geometry
from another, so the plots and beacons before a block are counted without
drawing any boundary, and any plot can be recomputed from its block alone:
the facts functions below (known plot numbers, tiles with and without
features, counts) need no database.

Loading streams COPY data (geometry as hex EWKB) into psql, inside one
transaction, then builds primary keys, GiST indexes on every geometry and
runs ANALYZE. Only the standard library is used.
"""

from __future__ import annotations

import argparse
import bisect
import json
import math
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time
from typing import Dict, Iterator, List, Optional, Sequence, Tuple

SEED = 7019
ORIGIN_LON = 7.40   # south-west corner of the dataset
ORIGIN_LAT = 8.95
EARTH_RADIUS = 6378137.0
ORIGIN_SHIFT = math.pi * EARTH_RADIUS
SRID = 3857

PLOT_WIDTH = 20.0   # metres on the ground: the mean frontage of a row of plots
PLOT_DEPTH = 30.0   # a block is two rows deep, the back line between them anywhere from 30 % to 70 %
ROAD_WIDTH = 15.0   # the gap between blocks, streets down its middle
LOCAL_ROAD_WIDTHS = [9.0, 12.0, 10.0, 15.0, 7.5]  # carriageways of the local streets, by road id
JITTER = 1.5        # skew of the boundaries between neighbouring plots

# How a row is cut: each unit's frontage is its kind's minimum plus a share of
# the rest drawn from a wide log-normal spread, so plots range from narrow
# terraces to wide compounds; a block of its own now and then is an estate.
MIN_FRONTAGE = {"simple": 6.0, "many": 10.0, "L-left": 20.0, "L-right": 20.0, "U": 26.0}
FRONTAGE_SPREAD = 0.9
ESTATE_SHARE = 0.04
ESTATE_USES = [("Institutional", "INS", 3, ["School", "Hospital", "Barracks"]),
               ("Recreational", "REC", 2, ["Park", "Stadium"])]

# Grids as (columns, rows); plots_per_row >= 2.
SIZES = {
    "small": {"lgas": (2, 1), "districts": (2, 1), "zones": (1, 2), "blocks": (2, 2),
              "plots_per_row": 6},
    "large": {"lgas": (2, 2), "districts": (3, 3), "zones": (2, 2), "blocks": (7, 10),
              "plots_per_row": 10},
}

LGA_NAMES = ["Kavu", "Tarimo", "Gbazu", "Dalaki", "Makoro", "Zunde", "Ibuke", "Garwa"]
DISTRICT_SUFFIXES = ["Central", "North", "South", "East", "West", "Hills", "Valley", "Gate",
                     "Park", "Ridge", "Lake", "Plains"]

LAND_USES = [  # (general land use, code, weight, detailed land uses)
    ("Residential", "RES", 60, ["Detached House", "Semi-Detached House", "Terrace", "Block of Flats"]),
    ("Commercial", "COM", 15, ["Shop", "Office", "Hotel", "Filling Station"]),
    ("Mixed Use", "MXD", 10, ["Shop with Flats", "Office with Flats"]),
    ("Institutional", "INS", 8, ["School", "Clinic", "Place of Worship", "Police Post"]),
    ("Industrial", "IND", 4, ["Warehouse", "Workshop"]),
    ("Recreational", "REC", 3, ["Park", "Sports Ground"]),
]
PLOT_STATUSES = [("Allocated", 50), ("Developed", 25), ("Under Development", 10),
                 ("Unallocated", 10), ("Revoked", 5)]
BEACON_STATUSES = [("Found", 70), ("Planted", 20), ("Missing", 5), ("Disturbed", 5)]
BEACON_REMARKS = [(None, 80), ("Concrete pillar", 10), ("Iron pin in concrete", 5),
                  ("Re-established", 3), ("Disturbed by construction", 2)]

TABLES = ["LGAs", "Districts", "CadZones", "PLOT", "BEACON", "PLOT_BEACON", "ROADS"]


# ---------------------------------------------------------------------------
# Tile and projection arithmetic (standard XYZ numbering, row 0 at the top)


def lonlat_to_3857(lon: float, lat: float) -> Tuple[float, float]:
    x = math.radians(lon) * EARTH_RADIUS
    y = math.log(math.tan(math.pi / 4 + math.radians(lat) / 2)) * EARTH_RADIUS
    return x, y


def mercator_to_lonlat(x: float, y: float) -> Tuple[float, float]:
    lon = math.degrees(x / EARTH_RADIUS)
    lat = math.degrees(2 * math.atan(math.exp(y / EARTH_RADIUS)) - math.pi / 2)
    return lon, lat


def tile_for_3857(x: float, y: float, z: int) -> Tuple[int, int, int]:
    n = 2 ** z
    size = 2 * ORIGIN_SHIFT / n
    tx = min(n - 1, max(0, int(math.floor((x + ORIGIN_SHIFT) / size))))
    ty = min(n - 1, max(0, int(math.floor((ORIGIN_SHIFT - y) / size))))
    return z, tx, ty


def tile_bounds_3857(z: int, x: int, y: int) -> Tuple[float, float, float, float]:
    size = 2 * ORIGIN_SHIFT / 2 ** z
    return (-ORIGIN_SHIFT + x * size, ORIGIN_SHIFT - (y + 1) * size,
            -ORIGIN_SHIFT + (x + 1) * size, ORIGIN_SHIFT - y * size)


# ---------------------------------------------------------------------------
# Hex EWKB


def _coords(points: Sequence[Tuple[float, float]]) -> bytes:
    flat = [c for p in points for c in p]
    return struct.pack("<I%dd" % len(flat), len(points), *flat)


def ewkb_point(x: float, y: float) -> str:
    return struct.pack("<BIIdd", 1, 0x20000001, SRID, x, y).hex()


def ewkb_linestring(points: Sequence[Tuple[float, float]]) -> str:
    return (struct.pack("<BII", 1, 0x20000002, SRID) + _coords(points)).hex()


def _rings(rings) -> bytes:
    return struct.pack("<I", len(rings)) + b"".join(_coords(r) for r in rings)


def ewkb_polygon(rings) -> str:
    return (struct.pack("<BII", 1, 0x20000003, SRID) + _rings(rings)).hex()


def ewkb_multipolygon(polygons) -> str:
    body = b"".join(struct.pack("<BI", 1, 3) + _rings(p) for p in polygons)
    return (struct.pack("<BIII", 1, 0x20000006, SRID, len(polygons)) + body).hex()


# ---------------------------------------------------------------------------
# Layout


def _pick(rng: random.Random, table):
    total = sum(t[-1] if len(t) == 2 else t[2] for t in table)
    r = rng.random() * total
    for t in table:
        w = t[-1] if len(t) == 2 else t[2]
        if r < w:
            return t
        r -= w
    return table[-1]


def _ring_area(ring: Sequence[Tuple[float, float]]) -> float:
    a = 0.0
    for (x1, y1), (x2, y2) in zip(ring, ring[1:]):
        a += x1 * y2 - x2 * y1
    return a / 2.0


def _log_normal(rng: random.Random, sigma: float) -> float:
    """exp of a near-normal draw (the sum of four uniforms): random() only, the same on every Python."""
    return math.exp(sigma * (sum(rng.random() for _ in range(4)) - 2.0) * math.sqrt(3.0))


def _along(rng: random.Random, u0: float, u1: float, count: int, inward: float) -> List[Tuple[float, float]]:
    """`count` marks along a front from u0 to u1 (exclusive), each set back by up to `inward`."""
    step = (u1 - u0) / (count + 1)
    return [(u0 + step * (i + 1) + (rng.random() - 0.5) * step * 0.5, rng.random() * inward) for i in range(count)]


def _unit_rings(rng: random.Random, kind: str, vertices: Tuple[int, ...], lf: float, lb: float, rf: float,
                rb: float, depth: float) -> List[List[Tuple[float, float]]]:
    """The rings of one unit of a row, between its left boundary (lf at the front, lb at the
    back) and its right one, in the row's frame, counter-clockwise."""
    def left(v):
        return lf + (lb - lf) * v / depth

    def right(v):
        return rf + (rb - rf) * v / depth

    if kind in ("simple", "many"):
        extra = vertices[0] - 4
        lo, hi = lf + 1.0, rf - 1.0
        marks = _along(rng, lo, hi, extra, 0.3 if kind == "simple" else 3.0) if extra else []
        return [[(lf, 0.0)] + marks + [(rf, 0.0), (rb, depth), (lb, depth)]]
    h = depth * (0.4 + 0.3 * rng.random())  # the depth of the small plot at the front
    if kind == "U":  # the large plot wraps round a small one on three sides
        lo, hi = max(lf, left(h)) + 4.0, min(rf, right(h)) - 4.0
        span = (hi - lo) * (0.4 + 0.3 * rng.random())
        p = lo + (hi - lo - span) * rng.random()
        q = p + span
        return [[(lf, 0.0), (p, 0.0), (p, h), (q, h), (q, 0.0), (rf, 0.0), (rb, depth), (lb, depth)],
                [(p, 0.0), (q, 0.0), (q, h), (p, h)]]
    # L: the large plot reaches behind the small one, to its right or its left
    lo, hi = max(lf, left(h)) + 6.0, min(rf, right(h)) - 6.0
    m = lo + (hi - lo) * (0.3 + 0.4 * rng.random())
    if kind == "L-right":
        return [[(lf, 0.0), (m, 0.0), (m, h), (right(h), h), (rb, depth), (lb, depth)],
                [(m, 0.0), (rf, 0.0), (right(h), h), (m, h)]]
    return [[(m, 0.0), (rf, 0.0), (rb, depth), (lb, depth), (left(h), h), (m, h)],
            [(lf, 0.0), (m, 0.0), (m, h), (left(h), h)]]


def _estate_ring(rng: random.Random, width: float, depth: float, vertices: int) -> List[Tuple[float, float]]:
    """A parcel filling the block (school, park): its frontages on all four streets carry
    the extra marks, each set back a little, counter-clockwise from the south-west corner."""
    extra = vertices - 4
    south = extra * 3 // 8
    north = extra * 3 // 8
    east = (extra - south - north) // 2
    west = extra - south - north - east
    ring = [(0.0, 0.0)] + _along(rng, 4.0, width - 4.0, south, 2.0)
    ring += [(width, 0.0)] + [(width - d, v) for v, d in _along(rng, 4.0, depth - 4.0, east, 2.0)]
    ring += [(width, depth)] + [(width - u, depth - d) for u, d in _along(rng, 4.0, width - 4.0, north, 2.0)]
    ring += [(0.0, depth)] + [(d, depth - v) for v, d in _along(rng, 4.0, depth - 4.0, west, 2.0)]
    return ring


class Layout:
    """The geometry and attributes of one dataset size, computed on demand."""

    def __init__(self, size: str = "small", seed: int = SEED):
        if size not in SIZES:
            raise ValueError("size must be one of %s" % ", ".join(SIZES))
        p = SIZES[size]
        self.size, self.seed = size, seed
        self.lga_grid, self.district_grid = p["lgas"], p["districts"]
        self.zone_grid, self.block_grid = p["zones"], p["blocks"]
        self.n = p["plots_per_row"]
        self.block_w = self.n * PLOT_WIDTH
        self.pitch_x = self.block_w + ROAD_WIDTH
        self.pitch_y = 2 * PLOT_DEPTH + ROAD_WIDTH
        self.zone_w = self.block_grid[0] * self.pitch_x
        self.zone_h = self.block_grid[1] * self.pitch_y
        self.zone_cols = self.lga_grid[0] * self.district_grid[0] * self.zone_grid[0]
        self.zone_rows = self.lga_grid[1] * self.district_grid[1] * self.zone_grid[1]
        # Ground metres to Web Mercator metres at the origin. Web Mercator takes
        # WGS 84 latitudes as if they were on a sphere, so its scale differs
        # between x and y: use both, so that plots measure PLOT_WIDTH by
        # PLOT_DEPTH on the ground (and in EPSG:26332, within 0.01 %).
        phi = math.radians(ORIGIN_LAT)
        e2 = 6.69437999014e-3
        w = 1 - e2 * math.sin(phi) ** 2
        self.kx = math.sqrt(w) / math.cos(phi)
        self.ky = w ** 1.5 / ((1 - e2) * math.cos(phi))
        self.x0, self.y0 = lonlat_to_3857(ORIGIN_LON, ORIGIN_LAT)
        self.blocks_per_zone = self.block_grid[0] * self.block_grid[1]
        self._firsts = None  # type: Optional[Tuple[List[int], List[int]]]
        self._build_areas()

    # coordinates -----------------------------------------------------------
    def mx(self, e: float) -> float:
        return round(self.x0 + e * self.kx, 3)

    def my(self, n: float) -> float:
        return round(self.y0 + n * self.ky, 3)

    def _rect(self, e0: float, n0: float, e1: float, n1: float):
        x0, y0, x1, y1 = self.mx(e0), self.my(n0), self.mx(e1), self.my(n1)
        return [(x0, y0), (x1, y0), (x1, y1), (x0, y1), (x0, y0)]

    def _build_areas(self) -> None:
        lc, lr = self.lga_grid
        dc, dr = self.district_grid
        zc, zr = self.zone_grid
        self.lgas, self.districts, self.zones = [], [], []
        zw, zh = self.zone_w, self.zone_h
        for lb in range(lr):
            for la in range(lc):
                lga_id = len(self.lgas) + 1
                c0, r0 = la * dc * zc, lb * dr * zr
                self.lgas.append({
                    "id": lga_id, "name": LGA_NAMES[lga_id - 1],
                    "ring": self._rect(c0 * zw, r0 * zh, (c0 + dc * zc) * zw, (r0 + dr * zr) * zh)})
                zone_in_lga = 0
                for db in range(dr):
                    for da in range(dc):
                        district_id = len(self.districts) + 1
                        dc0, dr0 = c0 + da * zc, r0 + db * zr
                        self.districts.append({
                            "id": district_id, "lga_id": lga_id,
                            "name": "%s %s" % (LGA_NAMES[lga_id - 1],
                                               DISTRICT_SUFFIXES[db * dc + da]),
                            "ring": self._rect(dc0 * zw, dr0 * zh, (dc0 + zc) * zw, (dr0 + zr) * zh)})
                        for zb in range(zr):
                            for za in range(zc):
                                col, row = dc0 + za, dr0 + zb
                                self.zones.append({
                                    "id": len(self.zones) + 1, "district_id": district_id,
                                    "lga_id": lga_id, "col": col, "row": row,
                                    "name": "%s%02d" % (chr(ord("A") + lga_id - 1), zone_in_lga),
                                    "ring": self._rect(col * zw, row * zh, (col + 1) * zw, (row + 1) * zh)})
                                zone_in_lga += 1

    # the block plans ------------------------------------------------------------
    # A block's plan (its parcels' kinds and beacon counts) comes from a stream
    # of its own, cheap to draw, and its geometry from another: so the plots and
    # beacons before any block are counted without drawing a single boundary,
    # and one plot is recomputed from its block alone.
    def _plan_rng(self, block_number: int) -> random.Random:
        return random.Random(self.seed * 1000003 + block_number * 2 + 1)

    def _geometry_rng(self, block_number: int) -> random.Random:
        return random.Random(self.seed * 1000003 + block_number * 2)

    def block_plan(self, block_number: int) -> List[Tuple[int, str, Tuple[int, ...]]]:
        """The units of one block (numbered over the dataset from 0) in plot order:
        (row, kind, vertices of each of its plots); row -1 is a whole-block estate."""
        rng = self._plan_rng(block_number)
        if rng.random() < ESTATE_SHARE:
            return [(-1, "estate", (4 + 8 + int(rng.random() * 24),))]
        units = []
        for row in (0, 1):
            plots = self.n - 4 + int(rng.random() * 10)  # the row's plots: n - 4 to n + 5
            room = self.block_w * 0.8 - plots * MIN_FRONTAGE["simple"]  # for the wider kinds' minimums
            while plots > 0:
                r = rng.random()
                if r < 0.22 and room < MIN_FRONTAGE["U"]:
                    r = 1.0
                if r < 0.22:
                    room -= MIN_FRONTAGE["U"]
                if plots >= 2 and r < 0.09:
                    units.append((row, "L-left" if rng.random() < 0.5 else "L-right", (6, 4)))
                    plots -= 2
                elif plots >= 2 and r < 0.15:
                    units.append((row, "U", (8, 4)))
                    plots -= 2
                elif r < 0.22:
                    units.append((row, "many", (4 + 6 + int(rng.random() * 14),)))
                    plots -= 1
                else:
                    units.append((row, "simple", (4 + int(rng.random() * 2),)))
                    plots -= 1
        return units

    def _index(self) -> Tuple[List[int], List[int]]:
        """Plots and beacons before each block, and the totals at the end."""
        if self._firsts is None:
            plots, beacons = [0], [0]
            for b in range(len(self.zones) * self.blocks_per_zone):
                counts = [v for _, _, vs in self.block_plan(b) for v in vs]
                plots.append(plots[-1] + len(counts))
                beacons.append(beacons[-1] + sum(counts))
            self._firsts = (plots, beacons)
        return self._firsts

    # counts ----------------------------------------------------------------
    @property
    def plot_count(self) -> int:
        return self._index()[0][-1]

    @property
    def beacon_count(self) -> int:
        return self._index()[1][-1]

    def counts(self) -> Dict[str, int]:
        return {"LGAs": len(self.lgas), "Districts": len(self.districts),
                "CadZones": len(self.zones), "PLOT": self.plot_count,
                "BEACON": self.beacon_count, "PLOT_BEACON": self.beacon_count,
                "ROADS": sum(1 for _ in self.roads())}

    def extent_3857(self) -> Tuple[float, float, float, float]:
        return (self.mx(0), self.my(0), self.mx(self.zone_cols * self.zone_w),
                self.my(self.zone_rows * self.zone_h))

    # plots -------------------------------------------------------------------
    def block(self, zone_index: int, block_index: int) -> List[Dict]:
        """The plots of one block (zone and block counted from 0), with their beacons."""
        z = self.zones[zone_index]
        number = zone_index * self.blocks_per_zone + block_index
        plan = self.block_plan(number)
        rng = self._geometry_rng(number)
        bi, bj = block_index % self.block_grid[0], block_index // self.block_grid[0]
        e0 = z["col"] * self.zone_w + bi * self.pitch_x + ROAD_WIDTH / 2
        n_s = z["row"] * self.zone_h + bj * self.pitch_y + ROAD_WIDTH / 2
        width, depth = self.block_w, 2 * PLOT_DEPTH
        n_m = n_s + depth * (0.3 + 0.4 * rng.random())  # the back line between the two rows
        lu_name, lu_code, _, details = _pick(rng, LAND_USES)

        # Each ring in a row's own frame: u along the street from the block's west
        # end, v from the front into the block; counter-clockwise in (u, v).
        frames = {0: (lambda u, v: (e0 + u, n_s + v), n_m - n_s, False),
                  1: (lambda u, v: (e0 + u, n_s + depth - v), n_s + depth - n_m, True),
                  -1: (lambda u, v: (e0 + u, n_s + v), depth, False)}
        rings = []  # (row, kind, ring in the row's frame)
        for row in (-1, 0, 1):
            units = [(kind, vs) for r, kind, vs in plan if r == row]
            if not units:
                continue
            row_depth = frames[row][1]
            if row == -1:
                rings.append((row, "estate", _estate_ring(rng, width, row_depth, units[0][1][0])))
                continue
            # Frontages from a wide distribution, each at least its kind's minimum.
            mins = [MIN_FRONTAGE[kind] for kind, _ in units]
            extra = [_log_normal(rng, FRONTAGE_SPREAD) * (2.0 if kind[0] in "LU" else 1.0) for kind, _ in units]
            spare = width - sum(mins)
            cuts = [0.0]
            for m, x in zip(mins, extra):
                cuts.append(cuts[-1] + m + spare * x / sum(extra))
            cuts[-1] = width
            # The boundaries between units are skewed a little: front and back ends differ.
            front = [0.0] + [c + (rng.random() * 2 - 1) * JITTER for c in cuts[1:-1]] + [width]
            back = [0.0] + [c + (rng.random() * 2 - 1) * JITTER for c in cuts[1:-1]] + [width]
            for i, (kind, _) in enumerate(units):
                if kind.startswith("L-"):  # a corner of the L lies on a side: keep the sides straight
                    back[i], back[i + 1] = front[i], front[i + 1]
            for i, (kind, vs) in enumerate(units):
                for ring in _unit_rings(rng, kind, vs, front[i], back[i], front[i + 1], back[i + 1], row_depth):
                    rings.append((row, kind, ring))

        first_plot = 1 + self._index()[0][number]
        bid = 1 + self._index()[1][number]
        plots = []
        for k, (row, kind, local) in enumerate(rings):
            to_ground, _, mirrored = frames[row]
            ring = [to_ground(u, v) for u, v in local]
            if mirrored:  # the north row's frame turns the other way
                ring = ring[:1] + ring[:0:-1]
            area = _ring_area(ring + [ring[0]])
            pid = first_plot + k
            status = _pick(rng, PLOT_STATUSES)[0]
            if kind == "estate":
                lu_name, lu_code, _, details = _pick(rng, ESTATE_USES)
            detail = details[int(rng.random() * len(details))]
            year = 1995 + int(rng.random() * 29)
            beacons = []
            for e, nn in ring:
                b_status = _pick(rng, BEACON_STATUSES)[0]
                remark = _pick(rng, BEACON_REMARKS)[0]
                beacons.append({"ID": bid, "BEACON_NO": "PB%d" % bid, "STATUS": b_status, "REMARK": remark,
                                "x": self.mx(e), "y": self.my(nn)})
                bid += 1
            ring_m = [(b["x"], b["y"]) for b in beacons]
            plots.append({
                "ID": pid, "PLOT_NO": str(1000 + pid), "STATUS": status,
                "AREA_SYSTEM": round(area, 2), "GENERAL_LU": lu_name,
                "CADZONE": z["name"], "DETAIL_LU": detail,
                "file_no": None if status == "Unallocated" else
                "KV/%s/%d/%06d" % (lu_code, year, pid),
                "ring": ring_m + [ring_m[0]], "beacons": beacons, "kind": kind,
                "zone_id": z["id"], "district_id": z["district_id"], "lga_id": z["lga_id"]})
        assert len(plots) == self._index()[0][number + 1] - self._index()[0][number]
        assert bid == 1 + self._index()[1][number + 1]
        return plots

    def plots(self) -> Iterator[Dict]:
        for zi in range(len(self.zones)):
            for bi in range(self.blocks_per_zone):
                for p in self.block(zi, bi):
                    yield p

    def plot(self, plot_no: str) -> Dict:
        pid = int(plot_no) - 1000
        if not 1 <= pid <= self.plot_count:
            raise KeyError(plot_no)
        firsts = self._index()[0]
        number = bisect.bisect_right(firsts, pid - 1) - 1
        p = self.block(number // self.blocks_per_zone, number % self.blocks_per_zone)
        return p[pid - 1 - firsts[number]]

    def first_plot_of_block(self, number: int) -> int:
        """The id of the first plot of block `number` (counted over the dataset from 0)."""
        return 1 + self._index()[0][number]

    # roads -------------------------------------------------------------------
    def roads(self) -> Iterator[Dict]:
        rid = 0
        bc, br = self.block_grid
        for z in self.zones:
            e0, n0 = z["col"] * self.zone_w, z["row"] * self.zone_h
            last_r = br if z["row"] == self.zone_rows - 1 else br - 1
            last_c = bc if z["col"] == self.zone_cols - 1 else bc - 1
            for r in range(last_r + 1):
                rid += 1
                nn = n0 + r * self.pitch_y
                yield {"id": rid, "name": "%s Street %d" % (z["name"], r + 1),
                       "road_class": "collector" if r in (0, br) else "local",
                       "width_m": ROAD_WIDTH if r in (0, br) else LOCAL_ROAD_WIDTHS[rid % len(LOCAL_ROAD_WIDTHS)],
                       "line": [(self.mx(e0), self.my(nn)), (self.mx(e0 + self.zone_w), self.my(nn))]}
            for c in range(last_c + 1):
                rid += 1
                ee = e0 + c * self.pitch_x
                yield {"id": rid, "name": "%s Avenue %d" % (z["name"], c + 1),
                       "road_class": "collector" if c in (0, bc) else "local",
                       "width_m": ROAD_WIDTH if c in (0, bc) else LOCAL_ROAD_WIDTHS[rid % len(LOCAL_ROAD_WIDTHS)],
                       "line": [(self.mx(ee), self.my(n0)), (self.mx(ee), self.my(n0 + self.zone_h))]}


_LAYOUTS = {}  # type: Dict[str, Layout]


def layout(size: str = "small") -> Layout:
    if size not in _LAYOUTS:
        _LAYOUTS[size] = Layout(size)
    return _LAYOUTS[size]


# ---------------------------------------------------------------------------
# Facts for tests and benchmarks (no database needed)


def expected_counts(size: str = "small") -> Dict[str, int]:
    """Rows per table of "GIS" after loading `size`."""
    return layout(size).counts()


def known_plot_numbers(size: str = "small") -> List[str]:
    """Three plot numbers present in the dataset: the first, one in the middle (a plain
    four- or five-sided plot), the last."""
    lay = layout(size)
    block = lay.block(len(lay.zones) // 2, 0)
    if block[0]["kind"] == "estate":
        block = lay.block(len(lay.zones) // 2, 1)
    mid = [p for p in block if p["kind"] == "simple"][len(block) // 4]  # its middle lies inside it
    return [str(1001), mid["PLOT_NO"], str(1000 + lay.plot_count)]


def plot_facts(plot_no: str, size: str = "small") -> Dict:
    """Attributes, ring (EPSG:3857), beacons and hierarchy of one plot."""
    p = dict(layout(size).plot(plot_no))
    xs = [c[0] for c in p["ring"][:-1]]
    ys = [c[1] for c in p["ring"][:-1]]
    p["bbox_3857"] = (min(xs), min(ys), max(xs), max(ys))
    cx, cy = sum(xs) / len(xs), sum(ys) / len(ys)
    p["center_3857"] = (cx, cy)
    p["center_lonlat"] = mercator_to_lonlat(cx, cy)
    return p


def extent_3857(size: str = "small") -> Tuple[float, float, float, float]:
    return layout(size).extent_3857()


def extent_lonlat(size: str = "small") -> Tuple[float, float, float, float]:
    minx, miny, maxx, maxy = extent_3857(size)
    return mercator_to_lonlat(minx, miny) + mercator_to_lonlat(maxx, maxy)


def center_lonlat(size: str = "small") -> Tuple[float, float]:
    minx, miny, maxx, maxy = extent_3857(size)
    return mercator_to_lonlat((minx + maxx) / 2, (miny + maxy) / 2)


def known_tile(z: int = 16, layer: str = "plots", size: str = "small") -> Tuple[int, int, int]:
    """(z, x, y) of a tile that holds features of `layer` (any of the five).

    For "beacons" the tile holds a beacon well inside it; for the other layers
    it holds the middle of a known plot, which lies inside its plot, zone,
    district and LGA. Plots and beacons are small: use z >= 14 for them.
    """
    p = plot_facts(known_plot_numbers(size)[1], size)
    if layer == "beacons":
        for b in p["beacons"]:
            t = tile_for_3857(b["x"], b["y"], z)
            minx, miny, maxx, maxy = tile_bounds_3857(*t)
            margin = min(b["x"] - minx, maxx - b["x"], b["y"] - miny, maxy - b["y"])
            if margin > 0.5:
                return t
    return tile_for_3857(p["center_3857"][0], p["center_3857"][1], z)


def known_tiles(size: str = "small") -> Dict[str, Tuple[int, int, int]]:
    """A tile with features per layer, each at a zoom the layer is served at."""
    zooms = {"plots": 16, "beacons": 17, "cadzones": 12, "districts": 10, "lgas": 8}
    return {layer: known_tile(z, layer, size) for layer, z in zooms.items()}


def empty_tile(z: int = 16, size: str = "small") -> Tuple[int, int, int]:
    """(z, x, y) of a tile with no features: half the world away from the data (z >= 1)."""
    _, x, y = known_tile(z, "plots", size)
    n = 2 ** z
    return z, (x + n // 2) % n, y


def facts(size: str = "small") -> Dict:
    """All facts in one JSON-encodable dict."""
    nos = known_plot_numbers(size)
    return {"size": size, "counts": expected_counts(size), "plot_numbers": nos,
            "plot": {k: v for k, v in plot_facts(nos[1], size).items() if k != "beacons"},
            "tiles": known_tiles(size), "empty_tile": empty_tile(16, size),
            "extent_3857": extent_3857(size), "extent_lonlat": extent_lonlat(size),
            "center_lonlat": center_lonlat(size),
            "zones": [z["name"] for z in layout(size).zones]}


# ---------------------------------------------------------------------------
# Loading

DDL = '''
DROP SCHEMA IF EXISTS "GIS" CASCADE;
CREATE SCHEMA "GIS";
CREATE TABLE "GIS"."LGAs" (
    "id" integer NOT NULL, "name" text NOT NULL,
    "geometry" geometry(MultiPolygon, 3857) NOT NULL);
CREATE TABLE "GIS"."Districts" (
    "id" integer NOT NULL, "name" text NOT NULL, "lga_id" integer NOT NULL,
    "geometry" geometry(MultiPolygon, 3857) NOT NULL);
CREATE TABLE "GIS"."CadZones" (
    "id" integer NOT NULL, "name" text NOT NULL, "district_id" integer NOT NULL,
    "geometry" geometry(MultiPolygon, 3857) NOT NULL);
CREATE TABLE "GIS"."PLOT" (
    "ID" integer NOT NULL, "PLOT_NO" text NOT NULL, "STATUS" text,
    "AREA_SYSTEM" double precision, "GENERAL_LU" text, "CADZONE" text,
    "DETAIL_LU" text, "file_no" text,
    "GEOMETRY" geometry(Polygon, 3857) NOT NULL);
CREATE TABLE "GIS"."BEACON" (
    "ID" integer NOT NULL, "BEACON_NO" text NOT NULL, "STATUS" text, "REMARK" text,
    "GEOMETRY" geometry(Point, 3857) NOT NULL);
CREATE TABLE "GIS"."PLOT_BEACON" (
    "plot_id" integer NOT NULL, "beacon_id" integer NOT NULL, "seq" integer NOT NULL);
CREATE TABLE "GIS"."ROADS" (
    "id" integer NOT NULL, "name" text NOT NULL, "road_class" text, "width_m" double precision,
    "geometry" geometry(LineString, 3857) NOT NULL);
'''

INDEXES = '''
ALTER TABLE "GIS"."LGAs" ADD PRIMARY KEY ("id");
ALTER TABLE "GIS"."Districts" ADD PRIMARY KEY ("id");
ALTER TABLE "GIS"."CadZones" ADD PRIMARY KEY ("id");
ALTER TABLE "GIS"."PLOT" ADD PRIMARY KEY ("ID");
ALTER TABLE "GIS"."BEACON" ADD PRIMARY KEY ("ID");
ALTER TABLE "GIS"."PLOT_BEACON" ADD PRIMARY KEY ("plot_id", "seq");
ALTER TABLE "GIS"."ROADS" ADD PRIMARY KEY ("id");
ALTER TABLE "GIS"."Districts" ADD FOREIGN KEY ("lga_id") REFERENCES "GIS"."LGAs" ("id");
ALTER TABLE "GIS"."CadZones" ADD FOREIGN KEY ("district_id") REFERENCES "GIS"."Districts" ("id");
CREATE UNIQUE INDEX "CadZones_name_key" ON "GIS"."CadZones" ("name");
CREATE UNIQUE INDEX "PLOT_PLOT_NO_key" ON "GIS"."PLOT" ("PLOT_NO");
CREATE INDEX "PLOT_BEACON_beacon_id_idx" ON "GIS"."PLOT_BEACON" ("beacon_id");
CREATE INDEX "LGAs_geometry_gist" ON "GIS"."LGAs" USING gist ("geometry");
CREATE INDEX "Districts_geometry_gist" ON "GIS"."Districts" USING gist ("geometry");
CREATE INDEX "CadZones_geometry_gist" ON "GIS"."CadZones" USING gist ("geometry");
CREATE INDEX "PLOT_GEOMETRY_gist" ON "GIS"."PLOT" USING gist ("GEOMETRY");
CREATE INDEX "BEACON_GEOMETRY_gist" ON "GIS"."BEACON" USING gist ("GEOMETRY");
CREATE INDEX "ROADS_geometry_gist" ON "GIS"."ROADS" USING gist ("geometry");
'''

COLUMNS = {
    "LGAs": ["id", "name", "geometry"],
    "Districts": ["id", "name", "lga_id", "geometry"],
    "CadZones": ["id", "name", "district_id", "geometry"],
    "PLOT": ["ID", "PLOT_NO", "STATUS", "AREA_SYSTEM", "GENERAL_LU", "CADZONE", "DETAIL_LU",
             "file_no", "GEOMETRY"],
    "BEACON": ["ID", "BEACON_NO", "STATUS", "REMARK", "GEOMETRY"],
    "PLOT_BEACON": ["plot_id", "beacon_id", "seq"],
    "ROADS": ["id", "name", "road_class", "width_m", "geometry"],
}


def _copy_value(v) -> str:
    if v is None:
        return "\\N"
    if isinstance(v, float):
        return repr(v)
    s = str(v)
    if "\\" in s or "\t" in s or "\n" in s or "\r" in s:
        s = s.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n").replace("\r", "\\r")
    return s


def rows(size: str = "small") -> Iterator[Tuple[str, Iterator[Tuple]]]:
    """(table, row iterator) pairs in load order; geometries as hex EWKB."""
    lay = layout(size)
    yield "LGAs", ((a["id"], a["name"], ewkb_multipolygon([[a["ring"]]])) for a in lay.lgas)
    yield "Districts", ((d["id"], d["name"], d["lga_id"], ewkb_multipolygon([[d["ring"]]]))
                        for d in lay.districts)
    yield "CadZones", ((z["id"], z["name"], z["district_id"], ewkb_multipolygon([[z["ring"]]]))
                       for z in lay.zones)

    def plot_rows():
        for p in lay.plots():
            yield (p["ID"], p["PLOT_NO"], p["STATUS"], p["AREA_SYSTEM"], p["GENERAL_LU"],
                   p["CADZONE"], p["DETAIL_LU"], p["file_no"], ewkb_polygon([p["ring"]]))

    def beacon_rows():
        for p in lay.plots():
            for b in p["beacons"]:
                yield (b["ID"], b["BEACON_NO"], b["STATUS"], b["REMARK"], ewkb_point(b["x"], b["y"]))

    def link_rows():
        for p in lay.plots():
            for j, b in enumerate(p["beacons"]):
                yield (p["ID"], b["ID"], j + 1)

    yield "PLOT", plot_rows()
    yield "BEACON", beacon_rows()
    yield "PLOT_BEACON", link_rows()
    yield "ROADS", ((r["id"], r["name"], r["road_class"], r["width_m"], ewkb_linestring(r["line"]))
                    for r in lay.roads())


def libpq_dsn(dsn: str) -> str:
    """Accept SQLAlchemy URLs too: postgresql+asyncpg://... -> postgresql://..."""
    if dsn.startswith("postgresql+"):
        return "postgresql://" + dsn.split("://", 1)[1]
    if dsn.startswith("postgres+"):
        return "postgresql://" + dsn.split("://", 1)[1]
    return dsn


def _psql_binary() -> str:
    for cand in (os.path.join(os.environ.get("KAVU_PG_BIN", "/usr/lib/postgresql/15/bin"), "psql"),
                 shutil.which("psql")):
        if cand and os.access(cand, os.X_OK):
            return cand
    raise RuntimeError("psql not found: install the PostgreSQL client (Debian: postgresql-client-15)")


def load(dsn: str, size: str = "small", quiet: bool = False,
         progress_every: Optional[int] = None, out=None) -> Dict[str, int]:
    """Create the schema "GIS" (replacing it) and load the dataset; returns rows per table."""
    out = out if out is not None else sys.stderr
    if progress_every is None:
        progress_every = 200000 if size == "large" else 0

    def say(msg):
        if not quiet:
            print(msg, file=out, flush=True)

    errlog = tempfile.TemporaryFile()
    proc = subprocess.Popen([_psql_binary(), "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", libpq_dsn(dsn)],
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=errlog)
    written = {}
    t_all = time.monotonic()
    say("loading the %s sample cadastre into %s" % (size, libpq_dsn(dsn)))
    try:
        w = proc.stdin
        w.write(b"SET client_min_messages = warning;\nCREATE EXTENSION IF NOT EXISTS postgis;\n"
                b"BEGIN;\n" + DDL.encode())
        for table, it in rows(size):
            cols = ", ".join('"%s"' % c for c in COLUMNS[table])
            w.write(('COPY "GIS"."%s" (%s) FROM STDIN;\n' % (table, cols)).encode())
            t0 = time.monotonic()
            n = 0
            buf = []
            for row in it:
                buf.append("\t".join(_copy_value(v) for v in row))
                n += 1
                if len(buf) >= 5000:
                    w.write(("\n".join(buf) + "\n").encode())
                    buf = []
                if progress_every and n % progress_every == 0:
                    dt = time.monotonic() - t0
                    say("  %-12s %9d rows  %8.0f rows/s" % (table, n, n / dt if dt else 0))
            if buf:
                w.write(("\n".join(buf) + "\n").encode())
            w.write(b"\\.\n")
            w.flush()
            dt = time.monotonic() - t0
            written[table] = n
            say("  %-12s %9d rows in %.1f s (%.0f rows/s)" % (table, n, dt, n / dt if dt else 0))
        w.write(b"COMMIT;\n")
        say("  building keys and GiST indexes, ANALYZE ...")
        w.write(INDEXES.encode() + b'ANALYZE "GIS"."LGAs", "GIS"."Districts", "GIS"."CadZones", '
                b'"GIS"."PLOT", "GIS"."BEACON", "GIS"."PLOT_BEACON", "GIS"."ROADS";\n')
        w.close()
    except BrokenPipeError:
        pass
    rc = proc.wait()
    with errlog:
        if rc != 0:
            errlog.seek(0)
            raise RuntimeError("loading the sample data failed (psql exit %d):\n%s"
                               % (rc, errlog.read().decode("utf-8", "replace")[-3000:]))
    say("sample cadastre loaded in %.1f s: %s" % (time.monotonic() - t_all,
                                                 ", ".join("%s %d" % kv for kv in written.items())))
    return written


def main(argv: Optional[Sequence[str]] = None) -> int:
    ap = argparse.ArgumentParser(description="Load the synthetic cadastre into PostGIS.")
    ap.add_argument("--size", choices=sorted(SIZES), default="small")
    ap.add_argument("--dsn", default=os.environ.get("KAVU_PG_DSN") or os.environ.get("DATABASE_URL"),
                    help="PostgreSQL URL (default: $KAVU_PG_DSN or $DATABASE_URL)")
    ap.add_argument("--facts", action="store_true", help="print the facts as JSON and exit")
    ap.add_argument("--progress-every", type=int, default=None, help="rows between progress lines")
    args = ap.parse_args(argv)
    if args.facts:
        print(json.dumps(facts(args.size), indent=2))
        return 0
    if not args.dsn:
        ap.error("--dsn is required (or set KAVU_PG_DSN)")
    try:
        load(args.dsn, args.size, progress_every=args.progress_every)
    except RuntimeError as e:
        print("\n*** kavu sample data: %s\n" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
