#!/usr/bin/env python3
"""What metrics and tracing cost a cache hit, in one interleaved run.

    .venv-3.8/bin/python bench/bench_metrics.py                      # small dataset, 10 s runs, 5 reps
    .venv-3.8/bin/python bench/bench_metrics.py --size large --cores 4 --out metrics.md

The host app of bench/bench_apps.py (host/app.py's create_app) under uvicorn
serves warmed z16 hits to bench/loadgen, in these set-ups, each repetition
visiting all of them in a rotated order:

* fast lane, metrics off / metrics on (KAVU_METRICS_DIR, the scrape port) /
  metrics on and tracing on (every span exported over OTLP/HTTP to a sink
  in this process that reads and drops them);
* router, metrics off / metrics on.

Each server runs on --cores cores with as many workers, the load generator
on as many others, PostgreSQL and Redis on the rest (taskset; printed). The
table gives, per set-up, the median over the repetitions of the requests a
second and of the server's CPU per answer (user + system of its process
tree over the run, divided by the answers), the spread of the repetitions,
and the ratio of the CPU to its "metrics off" row. Nothing is asserted.
"""

from __future__ import annotations

import contextlib
import json
import os
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import harness  # noqa: F401  (first: paths)
import bench_peers as peers
import sample_data
import services
from app_server import ServerProcess


class SpanSink(object):
    """Accepts OTLP/HTTP exports and drops them."""

    def __init__(self):
        self.posts = 0
        sink = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", 0)))
                sink.posts += 1
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]


def server(e: peers.Env, interp: peers.Interp, label: str, workers: int, lane: bool, extra) -> ServerProcess:
    env = e.base()
    env.update(PYTHONPATH=interp.pythonpath(), KAVU_BENCH_LANE="1" if lane else "0", KAVU_BENCH_WITHOUT="",
               DB_POOL_SIZE=str(max(4, e.args.concurrency)))
    env.update(extra)
    argv = [interp.python, "-m", "uvicorn", "bench_apps:kavu", "--app-dir", peers.BENCH_DIR, "--host", "127.0.0.1",
            "--port", "{PORT}", "--workers", str(workers), "--loop", "uvloop", "--http", "httptools",
            "--timeout-keep-alive", "120", "--log-level", "warning", "--no-access-log"]
    return ServerProcess(label, argv, env, e.log_dir, prefix=e.cores.taskset(e.cores.server))


def measure(args, stack: contextlib.ExitStack) -> int:
    interps, sql_by_zoom, notes = peers.find_interps(args.pythons, args.sites)
    if not interps:
        raise RuntimeError("no interpreter can import kavu.tile_gate:\n  " + "\n  ".join(notes))
    interp = interps[0]
    cores = peers.Cores(args.cores)
    harness.say(cores.describe())
    loadgen = peers.build_loadgen()
    services.ensure_installed(quiet=True)
    log_dir = stack.enter_context(tempfile.TemporaryDirectory(prefix="kavu-metrics-bench-"))
    pg = stack.enter_context(services.PostgresServer(settings={"max_connections": "400"}))
    redis = stack.enter_context(services.RedisServer())
    for s in (pg, redis):
        cores.pin_tree(s.pid, cores.services)
    sample_data.load(pg.dsn, args.size)
    sql_file = os.path.join(log_dir, "tile_sql.json")
    with open(sql_file, "w") as f:
        json.dump({str(z): {"sql": harness.positional_sql(text), "ttl": ttl}
                   for z, (text, ttl) in sql_by_zoom.items()}, f)
    tiles = peers.choose_tiles(pg.dsn, args.size, [peers.HIT_ZOOM], sql_by_zoom, args.tiles)[peers.HIT_ZOOM]
    e = peers.Env(args, cores, log_dir, pg, redis, sql_file)
    sink = SpanSink()

    def metrics_env(name):
        d = os.path.join(log_dir, "metrics-" + name)
        os.makedirs(d)
        return {"KAVU_METRICS_DIR": d, "KAVU_METRICS_PORT": str(services.free_port())}

    off = {"KAVU_METRICS_DIR": "", "PROMETHEUS_MULTIPROC_DIR": "", "KAVU_TRACING": "0"}
    setups = [
        ("fast lane, metrics off", True, off),
        ("fast lane, metrics on", True, dict(off, **metrics_env("lane"))),
        ("fast lane, metrics and tracing on", True,
         dict(metrics_env("lane-traced"), KAVU_TRACING="1", OTEL_EXPORTER_OTLP_ENDPOINT=sink.url,
              OTEL_BSP_SCHEDULE_DELAY="200")),
        ("router, metrics off", False, off),
        ("router, metrics on", False, dict(off, **metrics_env("router"))),
    ]
    targets = [peers.Target(label, server(e, interp, label, args.cores, lane, extra), peers.kavu_path, True,
                            workers=args.cores)
               for label, lane, extra in setups]
    args.warmup, args.min_rounds = 1.0, 1
    # bench_peers' check of the PostgreSQL + Redis cores: the busy runs are named in the report.
    args.busy_window, args.max_busy = 0.5, 0.25
    bench = peers.Bench(args, peers.Load(loadgen, cores, 1024, log_dir, "%s:%d" % (redis.host, redis.port)),
                        time.monotonic() + 3600)
    load_before = harness.load_average()
    for t in targets:
        t.server.start()
    for t in targets:
        t.server.wait_ready(120)
        cores.pin_tree(t.server.proc.pid, cores.server)
    try:
        bench.load.run(targets[0].server.port, [peers.kavu_path(x) for x in tiles], 1, 1, 0, rounds=1)  # warm
        runs = bench.measure(targets, tiles, args.concurrency, rounds=False, expect_hits=True)
    finally:
        for t in targets:
            t.server.stop()
    floor_of = {"fast lane": peers.med(runs["fast lane, metrics off"], "cpu_us"),
                "router": peers.med(runs["router, metrics off"], "cpu_us")}
    rows = []
    for label, _, _ in setups:
        rs = runs[label]
        base = floor_of[label.split(",")[0]]
        rows.append([label, peers.fmt(peers.med(rs, "rps")), peers.spread(rs), peers.fmt(peers.med(rs, "cpu_us")),
                     "%.3f" % (peers.med(rs, "cpu_us") / base)])
    report = "\n".join([
        "## What metrics and tracing cost a cache hit",
        "",
        "CPython %s, %s dataset, z16 hits, %d clients, %d worker(s); %d interleaved repetitions of %g s; %s."
        % (interp.version, args.size, args.concurrency, args.cores, args.reps, args.seconds, cores.describe()),
        "Load average before: %s; after: %s. Spans exported to the sink: %d posts."
        % (load_before, harness.load_average(), sink.posts),
        "",
        peers.md_table(["set-up", "req/s", "spread", "CPU µs per hit", "CPU / off"], rows),
    ] + (["", "Problems: " + "; ".join(bench.problems)] if bench.problems else [])
      + (["", "Runs beside other work on the PostgreSQL + Redis cores: " + "; ".join(bench.busy)]
         if getattr(bench, "busy", None) else []))
    print(report, flush=True)
    if args.out:
        with open(args.out, "w") as f:
            f.write(report + "\n")
    return 2 if bench.problems else 0


def main(argv=None) -> int:
    ap = harness.arguments(__doc__, size="small", concurrency=16, seconds=10.0, reps=5, out=None)
    ap.add_argument("--cores", type=int, default=2, help="cores (and workers) of each server (default 2)")
    ap.add_argument("--tiles", type=int, default=50, help="most tiles (default 50)")
    ap.add_argument("--pythons", default="3.8", help="the interpreter of the servers (default 3.8)")
    ap.add_argument("--site", action="append", default=[], metavar="X.Y=DIR",
                    help="kavu for interpreter X.Y from DIR (a development build's site directory)")
    args = harness.parse(ap, argv)
    args.pythons = [v for v in args.pythons.split(",") if v]
    args.sites = dict(s.split("=", 1) for s in args.site)
    return harness.run(lambda stack: measure(args, stack), harness.say)


if __name__ == "__main__":
    sys.exit(main())
