#!/usr/bin/env python3
"""What gzip costs on the tile cache's hit path, and what it saves.

    .venv-3.8/bin/python bench/bench_gzip.py [--size small|large] [--rounds N]

Starts a throwaway Redis and PostGIS with the synthetic cadastre and two
uvicorn processes of host/app.py, one with GZIP_LEVEL=0 (no compression
middleware: the floor) and one with --level (6, as scripts/serve.sh runs it). Every tile of the set
(plots, beacons and cadastral zones at a few zooms) is requested once to put
it in the cache; then each round asks for every tile, one request at a
time, in three ways, in a rotating order:

    floor      the app without compression, "Accept-Encoding: identity"
    identity   the app with compression, a client that does not accept gzip
    gzip       the app with compression, "Accept-Encoding: gzip"

and prints the median and p90 latency of each, their ratios to the floor,
the bytes on the wire with and without gzip, and gzip's own time per tile at
levels 1, 6 and 9 measured in this process. Both servers are pinned to the
--server-cores, this client to --client-core (sched_setaffinity, as taskset -c
does; the set-up prints what each process had). Requests come from many loopback source addresses so that the
per-address rate limit (40 a second) never answers. kavu must be importable
by this interpreter (installed in its venv, or a development build first on
PYTHONPATH); PYTHONPATH is handed on to uvicorn.
"""

import contextlib
import gzip
import http.client
import os
import statistics
import sys
import tempfile
import time
from typing import Dict, List, Tuple

import harness
import services
from app_server import AppServer
from harness import candidate_tiles, source_addresses

# (layer, zoom, tiles): a spread of tile sizes, all cache hits during the rounds.
TILE_SET = (("plots", 14, 6), ("plots", 16, 12), ("beacons", 17, 12), ("cadzones", 12, 4))
MODES = ("floor", "identity", "gzip")
ADDRESSES = 96


def say(msg: str) -> None:
    print("[bench_gzip] " + msg, file=sys.stderr, flush=True)


def cores_of(pid: int) -> str:
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Cpus_allowed_list:"):
                return line.split(":", 1)[1].strip()
    return "?"


class Client(object):
    """Keep-alive connections to one port from many source addresses, used in turn."""

    def __init__(self, port: int, accept_encoding: str):
        self.conns = [http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=(a, 0))
                      for a in source_addresses(ADDRESSES)]
        self.headers = {"Accept-Encoding": accept_encoding}
        self.turn = 0

    def get(self, path: str) -> Tuple[float, int, bytes, Dict[str, str]]:
        conn = self.conns[self.turn]
        self.turn = (self.turn + 1) % len(self.conns)
        t0 = time.perf_counter()
        conn.request("GET", path, headers=self.headers)
        r = conn.getresponse()
        body = r.read()
        elapsed = time.perf_counter() - t0
        return elapsed, r.status, body, {k.lower(): v for k, v in r.getheaders()}

    def close(self) -> None:
        for c in self.conns:
            c.close()


def tile_paths(size: str) -> List[str]:
    return ["/gis/%s/%d/%d/%d.pbf" % (layer, z, x, y)
            for layer, zoom, n in TILE_SET for z, x, y in candidate_tiles(size, zoom, n)]


def pct(values: List[float], p: float) -> float:
    s = sorted(values)
    return s[min(len(s) - 1, int(p / 100.0 * len(s)))]


def run(args) -> int:
    stack = contextlib.ExitStack()
    servers = []
    try:
        say("loading the %s sample cadastre" % args.size)
        redis, pg, _ = harness.start_services(stack, args.size)
        env = harness.app_env(pg.env(), redis.env())
        log_dir = stack.enter_context(tempfile.TemporaryDirectory(prefix="kavu-bench-gzip-"))
        os.sched_setaffinity(0, args.server_cores)     # inherited by the servers
        for level in ("0", str(args.level)):
            servers.append(AppServer(dict(env, GZIP_LEVEL=level), log_dir).start())
        os.sched_setaffinity(0, {args.client_core})
        say("cores: servers %s, %s; client %s (%d online)"
            % (cores_of(servers[0].proc.pid), cores_of(servers[1].proc.pid), cores_of(os.getpid()),
               os.cpu_count()))
        floor_app, gzip_app = servers
        clients = {"floor": Client(floor_app.port, "identity"), "identity": Client(gzip_app.port, "identity"),
                   "gzip": Client(gzip_app.port, "gzip")}
        paths = tile_paths(args.size)
        plain_bytes, packed_bytes, compressed, raw_tiles = 0, 0, 0, []
        for path in paths:                                 # fills the cache; both apps share it
            _, status, body, _ = clients["identity"].get(path)
            if status != 200:
                raise RuntimeError("%s answered %d" % (path, status))
            _, _, packed, headers = clients["gzip"].get(path)
            _, _, hit, hit_headers = clients["floor"].get(path)
            if hit_headers.get("x-cache") != "HIT":
                raise RuntimeError("%s: not a cache hit (%r)" % (path, hit_headers))
            if headers.get("content-encoding") == "gzip":   # tiles under GZIP_MIN_SIZE go as they are
                compressed += 1
            assert (gzip.decompress(packed) if headers.get("content-encoding") else packed) == body == hit
            plain_bytes += len(body)
            packed_bytes += len(packed)
            raw_tiles.append(body)
        say("%d tiles (%d of them at least GZIP_MIN_SIZE, so compressed), %d bytes uncompressed; %d rounds"
            % (len(paths), compressed, plain_bytes, args.rounds))

        latencies = {m: [] for m in MODES}
        for rnd in range(args.rounds):
            order = MODES[rnd % 3:] + MODES[:rnd % 3]
            for path in paths:
                for mode in order:
                    elapsed, status, _, headers = clients[mode].get(path)
                    if status != 200 or headers.get("x-cache") != "HIT":
                        raise RuntimeError("%s %s: %d %r" % (mode, path, status, headers))
                    latencies[mode].append(elapsed)
        for c in clients.values():
            c.close()

        print("\ngzip on the tile cache's hit path: %d tiles x %d rounds per mode, one request at a time"
              % (len(paths), args.rounds))
        floor = statistics.median(latencies["floor"])
        print("%-10s %10s %10s %14s" % ("mode", "p50 us", "p90 us", "p50 / floor"))
        for mode in MODES:
            med = statistics.median(latencies[mode])
            print("%-10s %10.0f %10.0f %14.3f" % (mode, med * 1e6, pct(latencies[mode], 90) * 1e6, med / floor))
        print("gzip adds %.0f us per hit at the median (level %d)"
              % ((statistics.median(latencies["gzip"]) - floor) * 1e6, args.level))
        print("bytes on the wire: %d uncompressed, %d gzip: %.1f %% saved"
              % (plain_bytes, packed_bytes, 100.0 * (1 - packed_bytes / float(plain_bytes))))

        print("\ngzip alone in this process, per tile (median over the set, %d repetitions):" % args.rounds)
        print("%-6s %10s %12s" % ("level", "us", "saved %"))
        for level in (1, 6, 9):
            times, size = [], 0
            for _ in range(args.rounds):
                for t in raw_tiles:
                    t0 = time.perf_counter()
                    packed = gzip.compress(t, compresslevel=level)
                    times.append(time.perf_counter() - t0)
                size = sum(len(gzip.compress(t, compresslevel=level)) for t in raw_tiles)
            print("%-6d %10.0f %12.1f" % (level, statistics.median(times) * 1e6,
                                          100.0 * (1 - size / float(plain_bytes))))
        return 0
    except (services.ServiceError, RuntimeError) as e:
        print("\n*** bench_gzip: %s\n" % e, file=sys.stderr)
        for s in servers:
            print(services._tail(s.log_path), file=sys.stderr)
        return 1
    finally:
        for s in servers:
            s.stop()
        stack.close()


def main(argv=None) -> int:
    ap = harness.arguments(__doc__, size="small", rounds=15)
    ap.add_argument("--level", type=int, default=6, help="GZIP_LEVEL of the compressing app (default 6, as serve.sh)")
    ap.add_argument("--server-cores", type=lambda s: {int(c) for c in s.split(",")}, default={2, 3},
                    help="cores of the two servers, comma-separated (default 2,3)")
    ap.add_argument("--client-core", type=int, default=4, help="core of this client (default 4)")
    return run(harness.parse(ap, argv))


if __name__ == "__main__":
    sys.exit(main())
