#!/usr/bin/env python3
"""What a paused Redis costs each tile request: builds side by side in one run.

    .venv-3.8/bin/python bench/bench_redis_pause.py \\
        --site before=/path/to/build/dev-main-3.8/site --site after=build/dev-mine-3.8/site
    ... --pause 12 --clients 8 --cores 2,3

A throwaway PostGIS (small sample data) and Redis. For each build given with
--site, two uvicorn workers of host/app.py: one with the fast lane, one with
the router alone (TILE_FAST_LANE=0), all four on the same Redis and database.
Clients, each from a loopback address of its own and one request every 50 ms
(no rate limit is reached), ask every server in turn for a cached XYZ tile, a
composite tile of two layers and a bounding-box tile (EPSG:4326), before,
during and after a pause of Redis (SIGSTOP for --pause seconds, then
SIGCONT). Prints, per server and kind of request, the requests that started
during the pause (and those in flight when it began): their count, median,
p90, p99 and largest latency, and how many waited longer than the route's
one Redis bound plus 0.2 s; then how long after SIGCONT each server answered
the XYZ tile from the cache again. The process and its servers are pinned to
--cores with taskset; the cores and the load average are printed.
"""

import asyncio
import os
import statistics
import sys
import tempfile
import time
from urllib.parse import urlencode

import harness
import sample_data
from app_server import AppServer
from harness import HttpConn, say, source_addresses

SLACK = 0.2
PACE = 0.05  # seconds between two requests of a client
XYZ = "/gis/plots/%d/%d/%d.pbf" % sample_data.known_tile(16, "plots", "small")
EXT = sample_data.extent_lonlat("small")
# kind: (path, the route's one Redis bound)
KINDS = {
    "xyz": (XYZ, 1.0),
    "composite": ("/gis/plots,beacons/%d/%d/%d.pbf" % sample_data.known_tile(16, "plots", "small"), 1.0),
    "bbox": ("/gis/plots/bbox/?" + urlencode({"minx": EXT[0], "miny": EXT[1], "maxx": EXT[2], "maxy": EXT[3]}), 2.0),
}


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q * (len(ordered) - 1))))]


async def drive(servers, args, redis_server):
    """(records, paused, resumed); a record is (server, kind, started, seconds, status, x-cache)."""
    records = []
    stop = []
    addresses = iter(source_addresses(args.clients * len(servers) + len(servers)))

    for name, port in servers:  # the cache holds every answer before the pause
        conn = HttpConn(port, next(addresses))
        await conn.open()
        for path, _ in KINDS.values():
            for _ in range(2):
                status, _, _ = await conn.get(path)
                if status != 200:
                    raise RuntimeError("%s answered %d to %s" % (name, status, path))
        conn.close()

    async def client(name, port, first):
        conn = HttpConn(port, next(addresses))
        await conn.open()
        kinds = list(KINDS)
        n = first
        while not stop:
            kind = kinds[n % len(kinds)]
            n += 1
            started = time.monotonic()
            status, headers, _ = await conn.get(KINDS[kind][0])
            records.append((name, kind, started, time.monotonic() - started, status, headers.get("x-cache")))
            await asyncio.sleep(PACE)
        conn.close()

    tasks = [asyncio.ensure_future(client(name, port, i)) for name, port in servers for i in range(args.clients)]
    await asyncio.sleep(args.before)
    paused = time.monotonic()
    redis_server.pause()
    try:
        await asyncio.sleep(args.pause)
    finally:
        redis_server.resume()
    resumed = time.monotonic()
    await asyncio.sleep(args.after)
    stop.append(True)
    await asyncio.gather(*tasks)
    return records, paused, resumed


def report(records, servers, paused, resumed, args):
    print("Redis paused %.0f s; %d clients per server, one request every %.0f ms each; cores %s; load %s"
          % (args.pause, args.clients, PACE * 1000, sorted(os.sched_getaffinity(0)), harness.load_average()))
    print()
    print("| server | kind | requests | median s | p90 s | p99 s | max s | over bound + %.1f s | not 200 |" % SLACK)
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    for name, _ in servers:
        for kind, (_, bound) in KINDS.items():
            during = [r for r in records if r[0] == name and r[1] == kind
                      and (paused <= r[2] < resumed or r[2] < paused < r[2] + r[3])]
            if not during:
                continue
            seconds = [r[3] for r in during]
            print("| %s | %s | %d | %.3f | %.3f | %.3f | %.3f | %d | %d |"
                  % (name, kind, len(during), statistics.median(seconds), percentile(seconds, 0.9),
                     percentile(seconds, 0.99), max(seconds), sum(1 for s in seconds if s > bound + SLACK),
                     sum(1 for r in during if r[4] != 200)))
    slow = sorted((r for r in records if r[3] > KINDS[r[1]][1] + SLACK and r[2] + r[3] > paused),
                  key=lambda r: -r[3])
    if slow:
        print()
        print("Slowest of those over their bound (server, kind, started s after SIGSTOP, seconds):")
        for r in slow[:10]:
            print("  %s, %s, %+.2f, %.3f" % (r[0], r[1], r[2] - paused, r[3]))
    print()
    print("| server | first XYZ hit after SIGCONT, s |")
    print("|---|---:|")
    for name, _ in servers:
        hits = [r[2] + r[3] - resumed for r in records
                if r[0] == name and r[1] == "xyz" and r[2] >= resumed and r[5] == "HIT"]
        print("| %s | %s |" % (name, "%.2f" % min(hits) if hits else "none"))


def run(args, stack):
    sites = [s.partition("=")[::2] for s in args.site]
    redis_server, pg, _ = harness.start_services(stack, "small")
    log_dir = stack.enter_context(tempfile.TemporaryDirectory(prefix="kavu-bench-pause-"))
    servers = []
    for name, site in sites:
        for lane in ("1", "0"):
            env = harness.app_env(pg.env(), redis_server.env(), PYTHONPATH=site, TILE_FAST_LANE=lane)
            server = AppServer(env, log_dir)
            stack.callback(server.stop)
            server.start()
            servers.append(("%s %s" % (name, "lane" if lane == "1" else "router"), server.port))
    records, paused, resumed = asyncio.run(drive(servers, args, redis_server))
    report(records, servers, paused, resumed, args)
    return 0


def main(argv=None):
    ap = harness.arguments(__doc__, cores="2,3")
    ap.add_argument("--site", action="append", required=True, metavar="NAME=DIR",
                    help="a build's site directory (scripts/dev_build.sh prints it); give it once per build")
    ap.add_argument("--pause", type=float, default=12.0, help="seconds Redis is stopped (default 12)")
    ap.add_argument("--before", type=float, default=2.0, help="seconds of load before the pause (default 2)")
    ap.add_argument("--after", type=float, default=4.0, help="seconds of load after it (default 4)")
    ap.add_argument("--clients", type=int, default=8, help="clients per server (default 8)")
    args = harness.parse(ap, argv)
    return harness.run(lambda stack: run(args, stack), say)


if __name__ == "__main__":
    sys.exit(main())
