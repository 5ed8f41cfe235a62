#!/usr/bin/env python3
"""Soak benchmark: a long mixed load on one uvicorn worker, with its memory and descriptors.

    PYTHONPATH=$(scripts/dev_build.sh 3.8 soak tile_gate) .venv-3.8/bin/python bench/soak.py
    ... --requests 200000 --every 20000 --concurrency 16 --cores 4-7 [--tracemalloc]

Starts a throwaway PostGIS with the small sample cadastre and a Redis,
serves host/app.py with uvicorn (bench/soak_app.py: the same app and one
route that reports the worker's figures) and sends --requests requests,
--concurrency at a time, from many loopback addresses:

    hits          XYZ tiles with features, cached
    misses        bbox tiles of boxes never asked before, XYZ tiles after an invalidation
    204           XYZ tiles without features, and plots below their minimum zoom
    404           an unknown layer
    429           one address asking far above its 40 per second
    408           LGA tiles while the LGA table is locked past their 10 s time-out (once per segment)
    invalidation  POST /gis/cache/invalidate/plots every 500 requests

Every --every requests it prints the worker's resident memory, open
descriptors, gc objects, the allocator's bytes in use and the counts of
answers so far; at the end the resident memory after a gc and malloc_trim
as well. The load runs pinned to --cores, the worker to --server-cores.
Bounded: the count of requests and a watchdog per request (60 s).
"""

import asyncio
import collections
import contextlib
import json
import os
import random
import sys
import tempfile
import time

import harness
import sample_data
from app_server import AppServer
from harness import HttpConn, candidate_tiles, say, source_addresses, tile_path

SIZE = "small"
REQUEST_TIMEOUT = 60.0


class SoakConn(HttpConn):
    async def post(self, path):
        request = ("POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: 0\r\n\r\n"
                   % (path, self.port)).encode("ascii")
        if self.writer is None:
            await self.open()
        return await self._exchange(request)


def soak_server(env, log_dir, cores):
    """uvicorn serving soak_app:app from bench/, pinned to its own cores ('' for any)."""
    return AppServer(env, log_dir, app="soak_app:app", cwd=harness.BENCH_DIR,
                     prefix=["taskset", "-c", cores] if cores else [])


def plan(args):
    """The request mix: a list of (kind, method, path) drawn by weight."""
    hits = [tile_path(t) for t in candidate_tiles(SIZE, 16, 24)]
    hit_paths = ["/gis/plots/%d/%d/%d.pbf" % sample_data.known_tile(z, "plots", SIZE) for z in (14, 15, 16)] + hits
    empty = ["/gis/plots/%d/%d/%d.pbf" % sample_data.empty_tile(z, SIZE) for z in (12, 14, 16)]
    below = ["/gis/plots/7/%d/%d.pbf" % (i, i) for i in range(4)]
    ext = sample_data.extent_lonlat(SIZE)
    rng = random.Random(1)

    def bbox_miss():
        w = rng.uniform(0.0005, 0.003)
        x = rng.uniform(ext[0], ext[2] - w)
        y = rng.uniform(ext[1], ext[3] - w)
        return "/gis/plots/bbox/?minx=%.7f&miny=%.7f&maxx=%.7f&maxy=%.7f" % (x, y, x + w, y + w)

    weights = [("hit", 60), ("bbox miss", 10), ("204", 10), ("404", 10), ("below", 5), ("xyz after invalidation", 5)]
    kinds = [k for k, w in weights for _ in range(w)]

    def draw(i):
        if i % 500 == 499:
            return "invalidation", "POST", "/gis/cache/invalidate/plots"
        kind = rng.choice(kinds)
        if kind == "hit" or kind == "xyz after invalidation":
            return kind, "GET", rng.choice(hit_paths)
        if kind == "bbox miss":
            return kind, "GET", bbox_miss()
        if kind == "204":
            return kind, "GET", rng.choice(empty)
        if kind == "below":
            return "204", "GET", rng.choice(below)
        return kind, "GET", "/gis/roads/%d/1/1.pbf" % rng.randint(1, 20)

    return draw


async def worker_figures(conn, trim=False):
    status, _, body = await conn.get("/_soak/memory" + ("?trim=1" if trim else ""))
    assert status == 200, body
    return json.loads(body)


async def lock_episode(dsn, port, statuses):
    """The LGA table locked for 11 s while 8 LGA tiles are asked: 408 each."""
    import asyncpg

    conn = await asyncpg.connect(dsn)
    try:
        async with conn.transaction():
            await conn.execute('LOCK TABLE "GIS"."LGAs" IN ACCESS EXCLUSIVE MODE')
            clients = [SoakConn(port, "127.20.0.%d" % (i + 1)) for i in range(8)]
            tiles = ["/gis/lgas/5/%d/%d.pbf" % (i, 7 + i) for i in range(8)]
            answers = await asyncio.gather(*(c.get(t) for c, t in zip(clients, tiles)))
            for (status, _, _), c in zip(answers, clients):
                statuses["408" if status == 408 else "408-run:%d" % status] += 1
                c.close()
    finally:
        await conn.close()


async def hammer_429(port, stop, statuses):
    """One address asking back to back on 8 connections: well above its 40 a second."""
    async def one(conn):
        while not stop.is_set():
            status, _, _ = await asyncio.wait_for(conn.get("/gis/plots/16/1/1.pbf"), timeout=REQUEST_TIMEOUT)
            statuses["429" if status == 429 else "429-run:%d" % status] += 1
        conn.close()

    await asyncio.gather(*(one(SoakConn(port, "127.30.0.1")) for _ in range(8)))


async def soak(args, dsn, port):
    draw = plan(args)
    statuses = collections.Counter()
    kinds = collections.Counter()
    probe = SoakConn(port, "127.40.0.1")
    conns = collections.deque(SoakConn(port, a) for a in source_addresses(args.concurrency * 4))
    rows = []
    started = time.monotonic()
    say("baseline: %s" % (await worker_figures(probe)))

    def row(done, figures):
        malloc = figures.get("malloc", {})
        rows.append((done, figures["rss_kib"], figures["fds"], figures["gc_objects"], malloc.get("in_use", -1)))
        print("%8d requests %7.0f s  RSS %7d KiB  fds %4d  gc objects %7d  malloc in use %9d  %s"
              % (done, time.monotonic() - started, figures["rss_kib"], figures["fds"], figures["gc_objects"],
                 malloc.get("in_use", -1), dict(statuses)), flush=True)
        if "grew_most" in figures:
            for g in figures["grew_most"][:5]:
                print("           %+8.1f KiB %+6d  %s" % (g["kib"], g["count"], " <- ".join(g["where"])), flush=True)

    row(0, await worker_figures(probe))
    stop = asyncio.Event()
    hammer = asyncio.ensure_future(hammer_429(port, stop, statuses))
    next_index = [0]

    async def client_until(limit):
        while next_index[0] < limit:
            i = next_index[0]
            next_index[0] += 1
            kind, method, path = draw(i)
            conn = conns.popleft()
            try:
                call = conn.get(path) if method == "GET" else conn.post(path)
                status, _, _ = await asyncio.wait_for(call, timeout=REQUEST_TIMEOUT)
            finally:
                conns.append(conn)
            kinds[kind] += 1
            statuses[str(status)] += 1

    done = 0
    try:
        while done < args.requests:
            segment_end = min(args.requests, done + args.every)
            episode = asyncio.ensure_future(lock_episode(dsn, port, statuses))
            await asyncio.gather(*(client_until(segment_end) for _ in range(args.concurrency)))
            await asyncio.wait_for(episode, timeout=REQUEST_TIMEOUT)
            done = segment_end
            row(done, await worker_figures(probe))
    finally:
        stop.set()
        await asyncio.wait_for(hammer, timeout=REQUEST_TIMEOUT)
        for c in conns:
            c.close()
    final = await worker_figures(probe, trim=True)
    probe.close()
    return rows, final, statuses, kinds, time.monotonic() - started


def main():
    ap = harness.arguments(__doc__, concurrency=16, cores="4-7")
    ap.add_argument("--requests", type=int, default=200000)
    ap.add_argument("--every", type=int, default=20000)
    ap.add_argument("--server-cores", default="8,9", help="cores of the uvicorn worker ('' for any)")
    ap.add_argument("--tracemalloc", action="store_true", help="trace the worker's allocations (slower)")
    args = harness.parse(ap)
    harness.check_kavu()
    with contextlib.ExitStack() as stack:
        redis, pg, _ = harness.start_services(stack, SIZE)
        env = harness.app_env(pg.env(), redis.env(), **({"SOAK_TRACEMALLOC": "1"} if args.tracemalloc else {}))
        log_dir = stack.enter_context(tempfile.TemporaryDirectory(prefix="kavu-soak-"))
        server = soak_server(env, log_dir, args.server_cores).start()
        stack.callback(server.stop)
        print("Python %s; load on cores %s, worker on cores %s; %d requests, %d at a time%s"
              % (sys.version.split()[0], sorted(os.sched_getaffinity(0)), args.server_cores or "any",
                 args.requests, args.concurrency, "; tracemalloc on" if args.tracemalloc else ""), flush=True)
        rows, final, statuses, kinds, took = asyncio.run(soak(args, pg.dsn, server.port))
        first, last = rows[1] if len(rows) > 1 else rows[0], rows[-1]
        print("kinds: %s" % dict(kinds))
        print("answers: %s" % dict(statuses))
        print("took %.0f s; RSS %d -> %d KiB from the first segment to the last (%+d KiB), fds %d -> %d; "
              "after gc + malloc_trim: %d KiB"
              % (took, first[1], last[1], last[1] - first[1], first[2], last[2], final["rss_kib_after_trim"]))
        print("malloc in use %d -> %d bytes; gc objects %d -> %d"
              % (first[4], last[4], first[3], last[3]))


if __name__ == "__main__":
    main()
