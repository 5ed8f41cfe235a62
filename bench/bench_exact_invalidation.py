#!/usr/bin/env python3
"""Keys dropped per plot edit and the misses that follow: exact (by area) against layer-wide invalidation.

    PYTHONPATH=$(scripts/dev_build.sh 3.8 bench tile_gate) .venv-3.8/bin/python bench/bench_exact_invalidation.py
    ... --size large --edits 40 --cores 2,3

A throwaway PostGIS with the sample cadastre (--size) and a Redis. The host
app runs in this process (httpx over ASGI, no sockets, client addresses
rotated so the rate limit never answers). A working set of plot tiles
(zooms --zooms over a --span metre square at the middle of the data) and
the bounding-box tiles of a few views are warmed into the cache. Then each
edit, alternating between the two ways in a rotating order:

- exact: the plot's file number is changed in PostGIS, and
  POST /gis/cache/invalidate/plots with the plot's box (srid 3857), as the
  change feed's consumer invalidates the plot's old and new extent;
- layer-wide: the same edit, then POST /gis/cache/invalidate/plots.

After each, the whole working set is asked for again, and the misses it
meets (tiles made afresh: 200 without "X-Cache: HIT"; empty tiles are never
cached and not counted) are counted; the cache is then warm
again for the next edit. Prints per way the median keys dropped, the median
misses that followed, the median time of the invalidation request, the
spread (min-max) of each, and the ratios; the cores this process had and
the load average.
"""

import asyncio
import contextlib
import math
import os
import random
import statistics
import sys
import time

import harness

HALF_WORLD = math.pi * 6378137.0


def tiles_of(box, z):
    size = 2 * HALF_WORLD / (1 << z)
    x0, x1 = int((box[0] + HALF_WORLD) // size), int((box[2] + HALF_WORLD) // size)
    y0, y1 = int((HALF_WORLD - box[3]) // size), int((HALF_WORLD - box[1]) // size)
    return [(z, x, y) for x in range(x0, x1 + 1) for y in range(y0, y1 + 1)]


class Client(object):
    """httpx over ASGI on the host app, a new client address every 30 requests."""

    def __init__(self, app):
        import httpx

        self.httpx = httpx
        self.app = app
        self.sent = 0
        self.client = None

    async def request(self, method, url):
        if self.sent % 30 == 0:
            if self.client is not None:
                await self.client.aclose()
            n = self.sent // 30
            address = ("10.%d.%d.%d" % (n // 65536 % 256, n // 256 % 256, n % 256), 5000)
            self.client = self.httpx.AsyncClient(transport=self.httpx.ASGITransport(app=self.app, client=address),
                                                 base_url="http://bench")
        self.sent += 1
        return await self.client.request(method, url)


async def ask_all(client, urls):
    """Answers of the working set, 8 at a time; the number of tiles made afresh (an
    empty tile, 204, is never cached and is not counted)."""
    misses = 0
    for i in range(0, len(urls), 8):
        answers = await asyncio.gather(*(client.request("GET", u) for u in urls[i:i + 8]))
        for r in answers:
            if r.status_code not in (200, 204):
                raise SystemExit("%s answered %d: %s" % (r.url, r.status_code, r.text[:200]))
            misses += r.status_code == 200 and r.headers.get("x-cache") != "HIT"
    return misses


async def run(args, pg):
    import asyncpg

    import app as host
    import kavu.tile_gate as tg
    import sample_data

    # The client's pool made its lock at import, outside this loop (Python 3.8 binds it there).
    tg.redis_client.connection_pool._lock = asyncio.Lock()
    app = host.create_app(with_plans=False, fast_lane=True)
    client = Client(app)
    x0, y0, x1, y1 = sample_data.extent_3857(args.size)
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    span = (cx - args.span / 2, cy - args.span / 2, cx + args.span / 2, cy + args.span / 2)
    urls = ["/gis/plots/%d/%d/%d.pbf" % t for z in args.zooms for t in tiles_of(span, z)]
    for dx in (-1, 0, 1):  # the views of a client that asks by bounding box
        b = (cx + dx * 300 - 150, cy - 150, cx + dx * 300 + 150, cy + 150)
        urls.append("/gis/plots/bbox/?minx=%r&miny=%r&maxx=%r&maxy=%r&srid=3857" % b)
    db = await asyncpg.connect(pg.dsn)
    # The plots of the working set, by their extents.
    rows = await db.fetch('SELECT "PLOT_NO", ST_XMin("GEOMETRY") AS x0, ST_YMin("GEOMETRY") AS y0, '
                          'ST_XMax("GEOMETRY") AS x1, ST_YMax("GEOMETRY") AS y1 FROM "GIS"."PLOT" '
                          'WHERE "GEOMETRY" && ST_MakeEnvelope($1, $2, $3, $4, 3857)', *span)
    if not rows:
        raise SystemExit("no plot within the working set's square")
    chosen = random.Random(18).sample(list(rows), min(args.edits, len(rows)))
    harness.say("%d tiles and bbox views in the working set, %d plots in it, %d edits"
                % (len(urls), len(rows), len(chosen)))
    await ask_all(client, urls)
    await ask_all(client, urls)  # every entry cached

    ways = ["exact", "layer-wide"]
    figures = {w: {"dropped": [], "misses": [], "seconds": []} for w in ways}
    for i, plot in enumerate(chosen):
        for way in ways[i % 2:] + ways[:i % 2]:
            await db.execute('UPDATE "GIS"."PLOT" SET "file_no" = $1 WHERE "PLOT_NO" = $2',
                             "BENCH-%d-%s" % (i, way), plot["PLOT_NO"])
            query = ("?minx=%r&miny=%r&maxx=%r&maxy=%r&srid=3857" % (plot["x0"], plot["y0"], plot["x1"], plot["y1"])
                     if way == "exact" else "")
            started = time.perf_counter()
            r = await client.request("POST", "/gis/cache/invalidate/plots" + query)
            figures[way]["seconds"].append(time.perf_counter() - started)
            if r.status_code != 200:
                raise SystemExit("invalidation answered %d: %s" % (r.status_code, r.text))
            figures[way]["dropped"].append(r.json()["data"]["deleted_count"])
            figures[way]["misses"].append(await ask_all(client, urls))
            await ask_all(client, urls)  # warm again (the bbox views once missed are cached now)
    await db.close()
    return figures, len(urls)


def main():
    ap = harness.arguments(__doc__, size="small", cores="2,3")
    ap.add_argument("--edits", type=int, default=20, help="plots edited, each both ways (default 20)")
    ap.add_argument("--span", type=float, default=1200.0, help="side of the working set's square, m (default 1200)")
    ap.add_argument("--zooms", type=lambda s: [int(z) for z in s.split(",")], default=[12, 14, 15, 16, 17, 18],
                    help="zooms of the working set (default 12,14,15,16,17,18)")
    args = harness.parse(ap)
    with contextlib.ExitStack() as stack:
        redis_server, pg, _ = harness.start_services(stack, size=args.size)
        os.environ.update(redis_server.env())
        os.environ.update(pg.env())
        harness.check_kavu()  # imported once the services are known: it reads them at import
        import logging
        logging.disable(logging.INFO)  # one info line per tile and invalidation
        figures, working_set = asyncio.run(run(args, pg))

    def med(way, what):
        return statistics.median(figures[way][what])

    def spread(way, what, fmt, scale=1):
        v = [scale * x for x in figures[way][what]]
        return (fmt + "-" + fmt) % (min(v), max(v))

    print("Python %s, cores %s, load average %s, --size %s, working set %d requests, %d edits per way"
          % (sys.version.split()[0], sorted(os.sched_getaffinity(0)), harness.load_average(), args.size,
             working_set, len(figures["exact"]["dropped"])))
    print("| way | keys dropped (median, min-max) | misses after (median, min-max) "
          "| invalidation ms (median, min-max) |")
    print("|---|---|---|---|")
    for way in ("exact", "layer-wide"):
        print("| %s | %g (%s) | %g (%s) | %.2f (%s) |" % (
            way, med(way, "dropped"), spread(way, "dropped", "%d"), med(way, "misses"), spread(way, "misses", "%d"),
            1000 * med(way, "seconds"), spread(way, "seconds", "%.2f", 1000)))
    ratio = med("layer-wide", "misses") / max(med("exact", "misses"), 1)
    print("layer-wide / exact: %.1fx the keys dropped, %.1fx the misses after an edit"
          % (med("layer-wide", "dropped") / max(med("exact", "dropped"), 1), ratio))


if __name__ == "__main__":
    main()
