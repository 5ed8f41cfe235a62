"""Fast-lane hits as the main job serves them: plain and compressing clients, access log on and off, before and after.

The host app under host/uvicorn_cli.py with scripts/serve.sh's flags (uvloop,
httptools, --workers N, the access log on, CORS for the app's origin, gzip at
level 6, tiles compressed by kavu at gzip 6 / brotli 5) serves cached z16
tiles through the fast lane, from a build given with --site NAME=DIR (e.g.
before=build/base/site after=build/dev-mine-3.8/site; the first is the
reference), each with the access log on and off. bench/loadgen asks for the
same tiles as a plain client (no Accept-Encoding), as a gzip client
("Accept-Encoding: gzip") and as a browser ("gzip, deflate, br, zstd"), over
1 024 loopback source addresses. Every server gets the same cores, the load
generator others, PostgreSQL and Redis the rest (taskset); repetitions are
interleaved. Printed: requests per second (median and spread), the servers'
CPU per hit, each row's ratio to the plain client of its server and to the
same row of the reference build, the load average per row.

    PYTHONPATH=... .venv-3.8/bin/python bench/bench_wire.py \
        --site before=build/base-site-3.8 --site after=build/dev-wire-3.8/site
"""

import os
import statistics
import sys
import tempfile
import time
import urllib.error
import urllib.request

import harness
import services
from app_server import ServerProcess
from bench_peers import Cores, Load, build_loadgen, cpu_seconds, md_table

CLIENTS = [
    ("plain", []),
    ("gzip", ["Accept-Encoding: gzip"]),
    ("browser", ["Accept-Encoding: gzip, deflate, br, zstd"]),
]


def parse_args(argv=None):
    ap = harness.arguments(__doc__, size="large", seconds=5.0, reps=3, concurrency=16, out=None)
    ap.add_argument("--site", action="append", default=[], metavar="NAME=DIR",
                    help="a build's site directory (first: the reference)")
    ap.add_argument("--workers", type=int, default=4, help="uvicorn workers, one per server core (%(default)s)")
    ap.add_argument("--warmup", type=float, default=1.0, help="unmeasured seconds before each run")
    ap.add_argument("--tiles", type=int, default=200, help="z16 tiles asked for (%(default)s)")
    ap.add_argument("--addrs", type=int, default=1024, help="loopback source addresses (%(default)s)")
    args = ap.parse_args(argv)
    args.sites = [tuple(s.split("=", 1)) for s in args.site]
    if not args.sites or any(len(s) != 2 for s in args.sites):
        ap.error("give at least one --site NAME=DIR")
    return args


def main_job_server(args, cores, log_dir, pg, redis, name, site, access_log):
    port = services.free_port()
    env = harness.app_env(pg.env(), redis.env(), {
        "CORS_ORIGINS": "http://127.0.0.1:%d" % port, "GZIP_LEVEL": "6",
        "KAVU_TILE_GZIP_LEVEL": "6", "KAVU_TILE_BROTLI_LEVEL": "5", "KAVU_TILE_COMPRESS_MIN_SIZE": "500",
        "KAVU_HEADER_TIMEOUT": "10", "KAVU_SEND_TIMEOUT": "30", "KAVU_WORKERS": str(args.workers),
        "DB_POOL_SIZE": "5", "DB_MAX_OVERFLOW": "10",
        # Beside later builds, the reference's protocols log as uvicorn does (the host's protocols of before).
        "KAVU_ACCESS_LOG_BATCH": "0" if len(args.sites) > 1 and name == args.sites[0][0] else "1",
    })
    env["PYTHONPATH"] = os.pathsep.join([os.path.abspath(site), env["PYTHONPATH"]])
    argv = [sys.executable, os.path.join(harness.HOST_DIR, "uvicorn_cli.py"), "app:app",
            "--app-dir", harness.HOST_DIR, "--host", "127.0.0.1", "--port", "{PORT}",
            "--workers", str(args.workers), "--loop", "uvloop", "--http", "httptools",
            "--timeout-keep-alive", "5", "--access-log" if access_log else "--no-access-log",
            "--no-proxy-headers"]
    label = "%s, access log %s" % (name, "on" if access_log else "off")
    return ServerProcess(label, argv, env, log_dir, port=port, prefix=cores.taskset(cores.server))


def answering_tiles(port, tiles):
    """The tiles that have features (200), each asked once: now cached. From one
    address, so a 429 of its 40 a second waits out the window and asks again."""
    out = []
    for t in tiles:
        for _ in range(3):
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, harness.tile_path(t)), timeout=60) as r:
                    if r.status == 200:
                        out.append(t)
                break
            except urllib.error.HTTPError as e:
                if e.code != 429:
                    break
                time.sleep(1.1)
    return out


def measure(args, stack):
    cores = Cores(args.workers)
    harness.say(cores.describe())
    loadgen = build_loadgen()
    log_dir = stack.enter_context(tempfile.TemporaryDirectory(prefix="kavu-wire-"))
    harness.say("starting PostGIS and Redis, loading the %s dataset" % args.size)
    redis, pg, counts = harness.start_services(stack, args.size, pg_settings={"max_connections": "300"})
    for s in (pg, redis):
        cores.pin_tree(s.pid, cores.services)
    servers = []
    for name, site in args.sites:
        for access_log in (True, False):
            servers.append(((name, access_log), main_job_server(args, cores, log_dir, pg, redis, name, site,
                                                                access_log)))
    for _, s in servers:
        stack.callback(s.stop)
        s.start()
    for _, s in servers:
        s.wait_ready(120)
        cores.pin_tree(s.proc.pid, cores.server)
    tiles = answering_tiles(servers[0][1].port, harness.candidate_tiles(args.size, 16, args.tiles))
    harness.say("%d of %d z16 tiles have features, now cached" % (len(tiles), args.tiles))
    paths = [harness.tile_path(t) for t in tiles]
    loads = {label: Load(loadgen, cores, args.addrs, log_dir, "") for label, _ in CLIENTS}
    headers = dict(CLIENTS)

    rows = [(key, server, client) for key, server in servers for client, _ in CLIENTS]
    runs = {(key, client): [] for key, _, client in rows}
    problems = []
    for rep in range(args.reps):
        k = rep % len(rows)
        for key, server, client in rows[k:] + rows[:k]:
            load = loads[client]
            load_argv_headers = []
            for h in headers[client]:
                load_argv_headers += ["-header", h]
            cpu0 = cpu_seconds(server.proc.pid)
            r = run_load(load, server.port, paths, args, load_argv_headers)
            r["cpu_us"] = (cpu_seconds(server.proc.pid) - cpu0) * 1e6 / max(1, r["completed"] + r.get("warm", 0))
            r["load"] = os.getloadavg()[0]
            odd = {s: n for s, n in r.get("statuses", {}).items() if s != "200"}
            if odd or r.get("errors") or r["hits"] != r["requests"]:
                problems.append("%s / %s: answers %s, %d errors, %d of %d hits"
                                % (server.name, client, r.get("statuses"), r.get("errors", 0), r["hits"],
                                   r["requests"]))
            runs[(key, client)].append(r)
            harness.say("rep %d %s / %s: %.0f req/s, %.0f us CPU per hit"
                        % (rep + 1, server.name, client, r["rps"], r["cpu_us"]))
    print(report(args, cores, counts, len(tiles), rows, runs, problems), flush=True)
    return 1 if problems else 0


def run_load(load, port, paths, args, extra):
    """One run of the load generator with extra arguments (the headers)."""
    import json
    import subprocess
    argv = load.cores.taskset(load.cores.load) + [
        load.binary, "-port", str(port), "-paths", load._paths_file(paths), "-c", str(args.concurrency),
        "-addrs", str(max(args.addrs, args.concurrency)), "-seconds", str(args.seconds),
        "-warmup", str(args.warmup), "-max-seconds", str(max(60.0, 20 * (args.seconds + args.warmup)))] + extra
    r = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       universal_newlines=True, timeout=60 + 25 * (args.seconds + args.warmup))
    if r.returncode != 0:
        raise RuntimeError("load generator failed (%d): %s" % (r.returncode, r.stderr.strip()))
    out = json.loads(r.stdout)
    # The CPU is read around the warm-up too: count its answers at the measured rate.
    out["warm"] = int(out["rps"] * args.warmup)
    return out


def med(rs, key):
    return statistics.median(r[key] for r in rs)


def report(args, cores, counts, n_tiles, rows, runs, problems):
    ref_name = args.sites[0][0]
    out = ["## Fast-lane hits as the main job serves them", "",
           "- %s dataset (%s plots), %d cached z16 plot tiles; %s" % (
               args.size, "{:,}".format((counts or {}).get("PLOT", 0)), n_tiles, cores.describe()),
           "- host/uvicorn_cli.py app:app, %d workers, uvloop + httptools, CORS, GZIP_LEVEL=6, "
           "KAVU_TILE_GZIP_LEVEL=6, KAVU_TILE_BROTLI_LEVEL=5; bench/loadgen, %d clients, %g s per run after %g s "
           "warm-up, %d interleaved repetitions, medians" % (
               args.workers, args.concurrency, args.seconds, args.warmup, args.reps),
           "- builds: " + "; ".join("%s = %s" % s for s in args.sites)
           + (" (%s: uvicorn's own access log)" % ref_name if len(args.sites) > 1 else ""),
           "- CPython %d.%d" % sys.version_info[:2],
           ""]
    table = []
    for key, server, client in rows:
        rs = runs[(key, client)]
        rps = med(rs, "rps")
        plain = med(runs[(key, "plain")], "rps")
        ref = med(runs[((ref_name, key[1]), client)], "rps")
        cpu, plain_cpu = med(rs, "cpu_us"), med(runs[(key, "plain")], "cpu_us")
        table.append([server.name, client, "%.0f" % rps,
                      "%.0f–%.0f" % (min(r["rps"] for r in rs), max(r["rps"] for r in rs)),
                      "%.0f" % cpu, "%.2f" % (plain_cpu / cpu), "%.2f" % (rps / plain), "%.2f" % (rps / ref),
                      "%.0f KB" % (med(rs, "bytes") / max(1, med(rs, "requests")) / 1024) if "bytes" in rs[0] else "-",
                      "%.1f" % med(rs, "load")])
    # Hits per CPU second beside the plain client's: what the row's cost leaves of the plain capacity,
    # steadier than req/s on a machine that runs other work.
    out.append(md_table(["server", "client", "req/s", "spread", "CPU µs per hit", "plain CPU / CPU", "/ plain",
                         "/ " + ref_name,
                         "body", "load avg"], table, left=(0, 1)))
    out.append("")
    for name, _ in args.sites:
        for access_log in (True, False):
            out.append("- %s, access log %s: gzip client %.2f× plain, browser %.2f× plain" % (
                name, "on" if access_log else "off",
                med(runs[((name, access_log), "gzip")], "rps") / med(runs[((name, access_log), "plain")], "rps"),
                med(runs[((name, access_log), "browser")], "rps") / med(runs[((name, access_log), "plain")], "rps")))
        on = med(runs[((name, True), "plain")], "cpu_us")
        off = med(runs[((name, False), "plain")], "cpu_us")
        out.append("- %s: the access log costs %.0f µs of CPU per plain hit (%.0f on, %.0f off)"
                   % (name, on - off, on, off))
    if problems:
        out += ["", "**Problems:**"] + ["- " + p for p in problems]
    return "\n".join(out)


def main(argv=None):
    args = parse_args(argv)
    t0 = time.monotonic()
    status = harness.run(lambda stack: measure(args, stack), harness.say)
    harness.say("took %.0f s" % (time.monotonic() - t0))
    return status


if __name__ == "__main__":
    sys.exit(main())
