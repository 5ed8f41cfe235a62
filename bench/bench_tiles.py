#!/usr/bin/env python3
"""Benchmark of the XYZ vector tile endpoint against its two limits.

    .venv-3.8/bin/python bench/bench_tiles.py                 # large dataset
    .venv-3.8/bin/python bench/bench_tiles.py --size small    # quick run
    .venv-3.8/bin/python bench/bench_tiles.py --out bench.md  # also a Markdown table

It starts a throwaway PostGIS and Redis (dev/services.py), loads the
synthetic cadastre (dev/sample_data.py; "large" is 200 000+ plots and
1 000 000+ beacons), serves the host app (host/app.py) with uvicorn in a
separate process and drives GET /gis/plots/{z}/{x}/{y}.pbf from this process
with concurrent HTTP/1.1 keep-alive clients (plain asyncio sockets, so the
client costs little). The endpoint allows 40 requests a second per client
address, so the connections are bound to several hundred loopback source
addresses (127.10.0.0/16) and used round-robin; the number of 429 answers is
printed (it should be 0).

For each zoom (8, 12, 14, 16 by default) it picks tiles with features across
the dataset's extent and measures:

* miss: rounds of one request per distinct tile, the "mvt_v8:*" keys deleted
  before every round (outside the timed part), so every request queries the
  database. Its limit is the tile SQL of kavu.tile_gate.generate_mvt_sql run
  directly over an asyncpg pool, same tiles, same rounds, same concurrency.
* hit: the same tiles, warmed, requested over and over. Its limit is a bare
  GET of the same cached bytes with redis.asyncio, same concurrency.

and prints requests per second, p50 and p99 latency of each, and the ratios
service / limit. Two reference rows show what a request costs without tile
work: GET / of the app, and a tile path of an unknown layer (rate limit and
404 only). Nothing asserts a time.

kavu must be importable by the interpreter: installed in its venv (as
scripts/test.sh does) or from a development build on PYTHONPATH, e.g.

    PYTHONPATH=$(scripts/dev_build.sh 3.8 bench tile_gate) .venv-3.8/bin/python bench/bench_tiles.py

PYTHONPATH is handed on to the uvicorn process. Progress goes to standard
error, the results to standard output. Ctrl-C stops everything; the servers
and their data are removed at exit.
"""

from __future__ import annotations

import asyncio
import contextlib
import math
import os
import platform
import statistics
import sys
import tempfile
import time
from collections import Counter, deque
from typing import Dict, List, Optional, Sequence, Tuple

import harness
import sample_data
import services
from app_server import AppServer
from harness import LAYER, HttpConn, Stats, candidate_tiles, positional_sql, say, source_addresses, tile_path

NAMESPACE = "mvt_v8"
ADDRESSES = 256          # loopback source addresses (and keep-alive connections)
WARMUP_SECONDS = 1.0     # unmeasured lead-in of each hit phase
MIN_MISS_ROUNDS = 3
PHASE_TIMEOUT = 600.0    # a phase that takes longer than this is a hang


# ---------------------------------------------------------------------------
# Figures


def _ratio(a: float, b: float) -> float:
    return a / b if b and not math.isnan(a) and not math.isnan(b) else float("nan")


# ---------------------------------------------------------------------------
# Keep-alive connections from many client addresses


class HttpPool(object):
    """Keep-alive connections from many source addresses, used round-robin."""

    def __init__(self, port: int, addresses: Sequence[str]):
        self.idle = deque(HttpConn(port, a) for a in addresses)

    async def open(self) -> None:
        await asyncio.gather(*(c.open() for c in self.idle))

    async def get(self, path: str) -> Tuple[int, Dict[str, str], bytes]:
        conn = self.idle.popleft()
        try:
            return await conn.get(path)
        finally:
            self.idle.append(conn)

    def close(self) -> None:
        for c in self.idle:
            c.close()


# ---------------------------------------------------------------------------
# Load generation


async def _with_watchdog(coro):
    return await asyncio.wait_for(coro, timeout=PHASE_TIMEOUT)


async def hammer(call, jobs: Sequence, concurrency: int, seconds: float) -> Stats:
    """`concurrency` workers calling call(job) over the jobs, round-robin, for `seconds`
    after an unmeasured lead-in. call returns an HTTP-like status (int)."""
    statuses = Counter()  # type: Counter
    latencies = []  # type: List[float]
    state = {"measuring": False, "stop": False, "next": 0}
    clock = time.perf_counter

    async def worker():
        while not state["stop"]:
            job = jobs[state["next"] % len(jobs)]
            state["next"] += 1
            t0 = clock()
            status = await call(job)
            t1 = clock()
            if state["measuring"]:
                latencies.append(t1 - t0)
                statuses[status] += 1

    tasks = [asyncio.ensure_future(worker()) for _ in range(concurrency)]
    try:
        await asyncio.sleep(WARMUP_SECONDS)
        state["measuring"] = True
        start = clock()
        await asyncio.sleep(seconds)
        state["stop"] = True
        await _with_watchdog(asyncio.gather(*tasks))
        wall = clock() - start
    finally:
        for t in tasks:
            t.cancel()
    return Stats(latencies, wall, concurrency, statuses)


async def rounds(call, jobs: Sequence, concurrency: int, seconds: float, before_round=None) -> Stats:
    """Rounds of one call per job (at most `concurrency` at a time), repeated for at
    least `seconds` and MIN_MISS_ROUNDS rounds; before_round runs untimed."""
    statuses = Counter()  # type: Counter
    latencies = []  # type: List[float]
    clock = time.perf_counter
    wall = 0.0
    n_rounds = 0
    concurrency = max(1, min(concurrency, len(jobs)))
    while n_rounds < MIN_MISS_ROUNDS or wall < seconds:
        if before_round is not None:
            await before_round()
        queue = deque(jobs)

        async def worker():
            while queue:
                job = queue.popleft()
                t0 = clock()
                status = await call(job)
                latencies.append(clock() - t0)
                statuses[status] += 1

        start = clock()
        await _with_watchdog(asyncio.gather(*(worker() for _ in range(concurrency))))
        wall += clock() - start
        n_rounds += 1
    return Stats(latencies, wall, concurrency, statuses, ["%d rounds" % n_rounds])


# ---------------------------------------------------------------------------
# Tiles


def _varint(buf: bytes, i: int) -> Tuple[int, int]:
    shift = result = 0
    while True:
        b = buf[i]
        i += 1
        result |= (b & 0x7F) << shift
        if b < 0x80:
            return result, i
        shift += 7


def _fields(buf: bytes):
    """(field number, wire type, value) of a protobuf message; value is an int or bytes."""
    i, n = 0, len(buf)
    while i < n:
        key, i = _varint(buf, i)
        field, wire = key >> 3, key & 7
        if wire == 0:
            value, i = _varint(buf, i)
        elif wire == 2:
            size, i = _varint(buf, i)
            value, i = buf[i:i + size], i + size
        elif wire == 1:
            value, i = buf[i:i + 8], i + 8
        elif wire == 5:
            value, i = buf[i:i + 4], i + 4
        else:
            raise ValueError("unsupported protobuf wire type %d" % wire)
        yield field, wire, value


def _packed(buf: bytes) -> List[int]:
    out, i = [], 0
    while i < len(buf):
        v, i = _varint(buf, i)
        out.append(v)
    return out


def mvt_features(tile: bytes) -> Counter:
    """The features of a vector tile, independent of their order and of the order of
    the key and value tables: (layer, id, type, geometry, properties) counted."""
    out = Counter()  # type: Counter
    for field, _, layer in _fields(tile):
        if field != 3:
            continue
        name, keys, values, feats = b"", [], [], []
        for f, _, v in _fields(layer):
            if f == 1:
                name = v
            elif f == 2:
                feats.append(v)
            elif f == 3:
                keys.append(v)
            elif f == 4:
                values.append(v)
        for feat in feats:
            fid, ftype, geom, props = None, None, b"", frozenset()
            for f, wire, v in _fields(feat):
                if f == 1:
                    fid = v
                elif f == 2:
                    tags = _packed(v) if wire == 2 else [v]
                    props = frozenset((keys[a], values[b]) for a, b in zip(tags[::2], tags[1::2]))
                elif f == 3:
                    ftype = v
                elif f == 4:
                    geom = v
            out[(name, fid, ftype, geom, props)] += 1
    return out


def cache_key(t: Tuple[int, int, int]) -> str:
    return "%s:%s:%d:%d:%d" % (NAMESPACE, LAYER, t[0], t[1], t[2])


def tile_sql(z: int) -> str:
    from kavu import tile_gate
    sql, _config = tile_gate.generate_mvt_sql(LAYER, z)
    return positional_sql(sql)


def envelope(t: Tuple[int, int, int]) -> Tuple[float, float, float, float]:
    from helpers.utils import xyz_to_bbox_web_mercator
    b = xyz_to_bbox_web_mercator(*t)
    return b["minx"], b["miny"], b["maxx"], b["maxy"]


# ---------------------------------------------------------------------------
# The benchmark


class Row(object):
    def __init__(self, zoom, kind: str, tiles: int, service: Stats, limit_name: str = "",
                 limit: Optional[Stats] = None):
        self.zoom, self.kind, self.tiles = zoom, kind, tiles
        self.service, self.limit_name, self.limit = service, limit_name, limit


async def bench(args, dsn: str, redis_env: Dict[str, str], port: int) -> Dict:
    import asyncpg
    import redis.asyncio as aioredis

    c = args.concurrency
    r = aioredis.Redis(host=redis_env["REDIS_HOST"], port=int(redis_env["REDIS_PORT"]),
                       db=0, max_connections=max(c, 4))
    pg = await asyncpg.create_pool(sample_data.libpq_dsn(dsn), min_size=c, max_size=c)
    http = HttpPool(port, source_addresses(ADDRESSES))
    result = {"rows": [], "sizes": {}, "counts": {},
              "same": Counter()}  # type: Dict
    try:
        async with pg.acquire() as con:
            for table in ("PLOT", "BEACON", "PLOT_BEACON", "CadZones", "Districts", "LGAs", "ROADS"):
                result["counts"][table] = await con.fetchval('SELECT count(*) FROM "GIS"."%s"' % table)
        say("dataset: " + ", ".join("%s %d" % kv for kv in result["counts"].items()))
        await http.open()
        status, _, _ = await http.get("/")
        if status != 200:
            raise RuntimeError("GET / of the app answered %d" % status)

        async def flush_tiles():
            keys = [k async for k in r.scan_iter(match=NAMESPACE + ":*", count=1000)]
            if keys:
                await r.delete(*keys)

        async def http_call(path):
            status, headers, body = await http.get(path)
            return status

        for z in args.zooms:
            sql = tile_sql(z)
            say("zoom %d: choosing tiles (tile SQL once per candidate)" % z)
            tiles, sql_bytes = [], {}
            cands = candidate_tiles(args.size, z, args.tiles)

            async def probe(t):
                async with pg.acquire() as con:
                    return t, await con.fetchval(sql, *envelope(t))

            for t, data in await asyncio.gather(*(probe(t) for t in cands)):
                if data:
                    tiles.append(t)
                    sql_bytes[t] = bytes(data)
            if not tiles:
                say("zoom %d: no tile with features among %d candidates; skipped" % (z, len(cands)))
                continue
            sizes = sorted(len(b) for b in sql_bytes.values())
            result["sizes"][z] = (len(tiles), sizes[0], int(statistics.median(sizes)), sizes[-1])
            say("zoom %d: %d tiles, %d..%d bytes" % (z, len(tiles), sizes[0], sizes[-1]))
            paths = [tile_path(t) for t in tiles]
            hits_in_miss = Counter()  # type: Counter

            async def miss_call(path):
                status, headers, body = await http.get(path)
                if headers.get("x-cache") == "HIT":
                    hits_in_miss["hit"] += 1
                return status

            say("zoom %d: misses through the app (cache emptied before each round)" % z)
            miss = await rounds(miss_call, paths, c, args.seconds, before_round=flush_tiles)
            if hits_in_miss:
                miss.notes.append("%d cache hits!" % hits_in_miss["hit"])

            async def sql_call(t):
                async with pg.acquire() as con:
                    await con.fetchval(sql, *envelope(t))
                return 200

            say("zoom %d: tile SQL over asyncpg" % z)
            miss_limit = await rounds(sql_call, tiles, c, args.seconds)
            result["rows"].append(Row(z, "miss", len(tiles), miss, "SQL", miss_limit))

            say("zoom %d: warming the cache, then hits through the app" % z)
            await flush_tiles()
            for t, p in zip(tiles, paths):
                status, headers, body = await http.get(p)
                if status == 200 and body == sql_bytes[t]:
                    result["same"]["identical"] += 1
                elif status == 200 and mvt_features(body) == mvt_features(sql_bytes[t]):
                    # Plots of equal area may come in another order under another plan.
                    result["same"]["reordered"] += 1
                else:
                    result["same"]["different"] += 1
                    say("zoom %d: tile %d/%d/%d from the app: %d, %d bytes, %d features; from the SQL: "
                        "%d bytes, %d features, %d of them not in the app's"
                        % ((z,) + t + (status, len(body), sum(mvt_features(body).values()),
                                       len(sql_bytes[t]), sum(mvt_features(sql_bytes[t]).values()),
                                       sum((mvt_features(sql_bytes[t]) - mvt_features(body)).values()))))
            stored = await r.mget([cache_key(t) for t in tiles])
            missing = sum(1 for v in stored if v is None)
            if missing:
                say("zoom %d: %d tiles were not cached after warming" % (z, missing))
            hit = await hammer(http_call, paths, c, args.seconds)

            keys = [cache_key(t) for t in tiles]

            async def redis_call(key):
                value = await r.get(key)
                return 200 if value is not None else 404

            say("zoom %d: bare Redis GET of the cached tiles" % z)
            hit_limit = await hammer(redis_call, keys, c, args.seconds)
            result["rows"].append(Row(z, "hit", len(tiles), hit, "Redis GET", hit_limit))

        say("reference: GET / of the app, and a tile of an unknown layer (rate limit + 404)")
        ref = await hammer(http_call, ["/"], c, args.seconds)
        result["rows"].append(Row("-", "GET /", 1, ref))
        ref = await hammer(http_call, ["/gis/no_such_layer/16/1/1.pbf"], c, args.seconds)
        result["rows"].append(Row("-", "404 layer", 1, ref))
    finally:
        http.close()
        await pg.close()
        try:
            await (r.aclose() if hasattr(r, "aclose") else r.close())
        except Exception:
            pass
    return result


# ---------------------------------------------------------------------------
# Output


HEADER = ["zoom", "kind", "tiles", "conc", "rps", "p50 ms", "p99 ms", "limit", "limit rps",
          "limit p50", "limit p99", "rps ratio", "p50 ratio", "p99 ratio", "answers"]


def _fmt(v, digits=1) -> str:
    if isinstance(v, str):
        return v
    if v is None or (isinstance(v, float) and math.isnan(v)):
        return "-"
    return "%.*f" % (digits, v)


def table_rows(rows: Sequence[Row]) -> List[List[str]]:
    out = []
    for row in rows:
        s, lim = row.service, row.limit
        answers = " ".join("%s:%d" % kv for kv in sorted(s.statuses.items()))
        if s.notes:
            answers += " (" + ", ".join(s.notes) + ")"
        cells = [str(row.zoom), row.kind, str(row.tiles), str(s.concurrency), _fmt(s.rps, 0),
                 _fmt(s.pct(50) * 1e3, 2), _fmt(s.pct(99) * 1e3, 2)]
        if lim is not None:
            cells += [row.limit_name, _fmt(lim.rps, 0), _fmt(lim.pct(50) * 1e3, 2), _fmt(lim.pct(99) * 1e3, 2),
                      _fmt(_ratio(s.rps, lim.rps), 2), _fmt(_ratio(s.pct(50), lim.pct(50)), 2),
                      _fmt(_ratio(s.pct(99), lim.pct(99)), 2)]
        else:
            cells += ["-"] * 7
        out.append(cells + [answers])
    return out


def text_table(rows: List[List[str]]) -> str:
    widths = [max(len(h), *(len(r[i]) for r in rows)) if rows else len(h) for i, h in enumerate(HEADER)]
    lines = ["  ".join(h.rjust(w) if i not in (1, 7, 14) else h.ljust(w)
                       for i, (h, w) in enumerate(zip(HEADER, widths)))]
    lines.append("  ".join("-" * w for w in widths))
    for r in rows:
        lines.append("  ".join(c.rjust(w) if i not in (1, 7, 14) else c.ljust(w)
                               for i, (c, w) in enumerate(zip(r, widths))))
    return "\n".join(lines)


def markdown_table(rows: List[List[str]]) -> str:
    lines = ["| " + " | ".join(HEADER) + " |",
             "|" + "|".join("---" if i in (1, 7, 14) else "---:" for i in range(len(HEADER))) + "|"]
    for r in rows:
        lines.append("| " + " | ".join(r) + " |")
    return "\n".join(lines)


def report(args, result: Dict, took: float) -> Tuple[str, str]:
    rows = table_rows(result["rows"])
    counts = result["counts"]
    n429 = sum(row.service.statuses.get(429, 0) for row in result["rows"])
    intro = [
        "kavu tile benchmark: layer %s, %s dataset (%s plots, %s beacons), concurrency %d, "
        "%g s per phase, %d client addresses"
        % (LAYER, args.size, "{:,}".format(counts.get("PLOT", 0)), "{:,}".format(counts.get("BEACON", 0)),
           args.concurrency, args.seconds, ADDRESSES),
        "CPython %s, %d CPUs, %s; run took %.0f s" % (platform.python_version(), os.cpu_count() or 0,
                                                    time.strftime("%Y-%m-%d %H:%M"), took),
        "dataset rows: " + ", ".join("%s %s" % (k, "{:,}".format(v)) for k, v in counts.items()),
        "tile bytes per zoom (tiles, min / median / max): " + "; ".join(
            "z%d: %d, %d / %d / %d" % ((z,) + s) for z, s in sorted(result["sizes"].items())),
        "429 answers: %d; tiles of the app against the SQL's bytes: %d identical, %d with the "
        "same features in another order, %d different"
        % (n429, result["same"]["identical"], result["same"]["reordered"], result["same"]["different"]),
        "miss: one request per distinct tile per round, cache emptied before each round; "
        "limit = tile SQL over asyncpg. hit: warmed tiles; limit = bare Redis GET. "
        "Ratios are service / limit.",
    ]
    text = "\n".join(intro) + "\n\n" + text_table(rows)
    md = "\n".join("- " + line for line in intro) + "\n\n" + markdown_table(rows) + "\n"
    return text, md


# ---------------------------------------------------------------------------
# Main


def parse_args(argv=None):
    ap = harness.arguments(__doc__, size="large", concurrency=16, seconds=6.0, out=None)
    ap.add_argument("--zooms", default="8,12,14,16", help="comma-separated zooms (default 8,12,14,16)")
    ap.add_argument("--tiles", type=int, default=48, help="most distinct tiles per zoom (default 48)")
    ap.add_argument("--reuse-dsn", metavar="DSN",
                    help="use this PostgreSQL database, already loaded with --size's dataset, "
                         "instead of a throwaway one (Redis is still throwaway)")
    args = harness.parse(ap, argv)
    try:
        args.zooms = [int(z) for z in args.zooms.split(",") if z.strip()]
    except ValueError:
        ap.error("--zooms must be integers separated by commas")
    if any(z < 8 for z in args.zooms):
        ap.error("the plots layer is served from zoom 8")
    if args.concurrency < 1 or args.tiles < 1 or args.seconds <= 0:
        ap.error("--concurrency, --tiles and --seconds must be positive")
    return args


def run(args, stack: contextlib.ExitStack) -> int:
    t_start = time.monotonic()
    app = None
    try:
        say("starting Redis%s" % ("" if args.reuse_dsn else " and PostGIS"))
        redis, pg, _ = harness.start_services(stack, None if args.reuse_dsn else args.size,
                                              postgis=not args.reuse_dsn, quiet=False)
        if args.reuse_dsn:
            dsn = args.reuse_dsn
            pg_env = {"DATABASE_URL": "postgresql+asyncpg://" + sample_data.libpq_dsn(dsn).split("://", 1)[1]}
        else:
            dsn = pg.dsn
            pg_env = pg.env()
        env = harness.app_env(pg_env, redis.env())
        os.environ.update(redis.env())
        log_dir = stack.enter_context(tempfile.TemporaryDirectory(prefix="kavu-bench-"))
        say("starting uvicorn (host/app.py)")
        app = AppServer(env, log_dir)
        stack.callback(app.stop)
        app.start()
        say("app on http://127.0.0.1:%d" % app.port)
        result = asyncio.run(bench(args, dsn, redis.env(), app.port))
        if app.proc is not None and app.proc.poll() is not None:
            say("uvicorn died during the run:\n" + services._tail(app.log_path))
        with open(app.log_path, "rb") as f:
            log_lines = f.read().decode("utf-8", "replace").splitlines()
        say("uvicorn log: %d lines%s" % (len(log_lines), ", the last ones:" if log_lines else ""))
        for line in log_lines[-8:]:
            print("    " + line, file=sys.stderr)
        text, md = report(args, result, time.monotonic() - t_start)
        print(text, flush=True)
        if args.out:
            with open(args.out, "w") as f:
                f.write("# kavu tile benchmark\n\n" + md)
            say("wrote " + args.out)
        return 0
    except (services.ServiceError, RuntimeError) as e:
        if app is not None and app.proc is not None:
            say("uvicorn log:\n" + services._tail(app.log_path))
        print("\n*** kavu bench: %s\n" % e, file=sys.stderr)
        return 1


def main(argv=None) -> int:
    args = parse_args(argv)
    harness.check_kavu()
    return harness.run(lambda stack: run(args, stack), say)


if __name__ == "__main__":
    sys.exit(main())
