#!/usr/bin/env python3
"""How long a cold map view takes to settle in a browser, for this checkout and another one.

    .venv-3.8/bin/python bench/bench_map_view.py --other DIR [--other-site SITE] [--zoom 13] [--reps 3]

Starts a throwaway Redis and PostGIS with the sample cadastre (--size, large by default) and
two uvicorn processes of host/app.py on it: "this" (this checkout's host/ and the kavu first on
PYTHONPATH) and "other" (DIR's host/, and SITE's kavu: DIR/build/dev-*/site by default, e.g. a
worktree of an earlier commit built with scripts/dev_build.sh), each on a Redis database of its
own. Each repetition, in alternating order, flushes an app's Redis database and loads its map page
in Debian's Chromium at --viewport (2560x1440) at the centre of the data and --zoom, with the
browser's cache off (tests/browser/map_driver.mjs, "views"), and takes the time from the
navigation to the settled map (MapLibre's "idle"): a cold view, every tile a miss. A second load
right after it times the warm view (every tile a hit). Prints per app the median and range of
both, the ratio of the medians, the tile requests and 429s of the views and the load average.
The servers run on --server-cores, the browser on --client-cores (taskset -c).
"""

import contextlib
import glob
import json
import os
import statistics
import subprocess
import sys
import tempfile

import harness
from app_server import AppServer

DRIVER = os.path.join(harness.ROOT, "tests", "browser", "map_driver.mjs")
CHROMIUM = "/usr/lib/chromium/chromium"


def say(msg: str) -> None:
    print("[bench_map_view] " + msg, file=sys.stderr, flush=True)


def view(url, args, screens, prefix):
    lon, lat = harness.sample_data.center_lonlat(args.size)
    cfg = {"url": url, "chromium": CHROMIUM if os.access(CHROMIUM, os.X_OK) else "chromium",
           "screens": screens, "prefix": prefix, "full": False, "viewport": args.viewport,
           "views": [args.zoom], "center": [lon, lat], "extent": list(harness.sample_data.extent_lonlat(args.size)),
           "cell": 96}
    prefix_cmd = ["taskset", "-c", args.client_cores] if args.client_cores else []
    done = subprocess.run(prefix_cmd + ["node", DRIVER, json.dumps(cfg)], cwd=harness.ROOT, capture_output=True,
                          text=True, timeout=600, env=dict(os.environ, PUPPETEER_SKIP_DOWNLOAD="1"))
    report = json.loads(done.stdout.strip().splitlines()[-1])
    if "driver_error" in report:
        raise RuntimeError(report["driver_error"])
    return report["steps"]["views"][0]


def body(args, stack):
    redis, pg, counts = harness.start_services(stack, size=args.size)
    say("sample %s: %s" % (args.size, counts))
    other_site = args.other_site or (sorted(glob.glob(os.path.join(args.other, "build", "dev-*", "site"))) or [""])[0]
    if not other_site:
        raise SystemExit("no build under %s/build: scripts/dev_build.sh 3.8 NAME there, or --other-site" % args.other)
    log_dir = tempfile.mkdtemp(prefix="bench_map_view-")
    screens = os.path.join(log_dir, "screens")
    os.makedirs(screens)
    prefix = ["taskset", "-c", args.server_cores] if args.server_cores else []
    this_site = os.environ.get("PYTHONPATH", "")
    apps = {}
    for db, (name, host_dir, site) in enumerate((("this", harness.HOST_DIR, this_site),
                                                 ("other", os.path.join(args.other, "host"), other_site)), 2):
        env = dict(os.environ, **pg.env(), **redis.env())
        env.update(REDIS_DB=str(db),
                   GZIP_LEVEL="6", PYTHONPATH=os.pathsep.join(p for p in (host_dir, site) if p))
        env.pop("CORS_ORIGINS", None)
        server = AppServer(env, log_dir, cwd=os.path.dirname(host_dir), prefix=prefix).start()
        stack.callback(server.stop)
        apps[name] = (server, db)
        say("%s: %s, kavu from %s, Redis db %d" % (name, host_dir, site, db))
    import redis as redis_py
    results = {name: {"cold": [], "warm": [], "tiles": [], "too_many": 0} for name in apps}
    for rep in range(args.reps):
        for name in (("this", "other") if rep % 2 == 0 else ("other", "this")):
            server, db = apps[name]
            redis_py.Redis(port=redis.port, db=db).flushdb()
            url = "http://127.0.0.1:%d/" % server.port
            cold = view(url, args, screens, "%s-%d-cold-" % (name, rep))
            warm = view(url, args, screens, "%s-%d-warm-" % (name, rep))
            r = results[name]
            r["cold"].append(cold["settle_s"])
            r["warm"].append(warm["settle_s"])
            r["tiles"].append(cold["tiles"])
            r["too_many"] += cold["too_many"] + warm["too_many"]
            say("rep %d %s: cold %.2f s, warm %.2f s, %d tiles" % (rep, name, cold["settle_s"], warm["settle_s"],
                                                                     cold["tiles"]))
    print("map view z%d at %s, %s sample, %d interleaved reps, servers on cores %s, browser on %s, load %s"
          % (args.zoom, "x".join(map(str, args.viewport)), args.size, args.reps, args.server_cores or "any",
             args.client_cores or "any", harness.load_average()))
    med = {}
    for name, r in results.items():
        med[name] = {k: statistics.median(r[k]) for k in ("cold", "warm")}
        print("  %-5s cold %.2f s (%.2f-%.2f)  warm %.2f s (%.2f-%.2f)  tiles %s  429s %d"
              % (name, med[name]["cold"], min(r["cold"]), max(r["cold"]), med[name]["warm"], min(r["warm"]),
                 max(r["warm"]), r["tiles"], r["too_many"]))
    print("  this/other: cold %.2f, warm %.2f" % (med["this"]["cold"] / med["other"]["cold"],
                                                  med["this"]["warm"] / med["other"]["warm"]))
    return 0


def main():
    ap = harness.arguments(__doc__, size="large", reps=3)
    ap.add_argument("--other", required=True, metavar="DIR", help="the checkout to compare with")
    ap.add_argument("--other-site", metavar="SITE", help="kavu of the other checkout (default DIR/build/dev-*/site)")
    ap.add_argument("--zoom", type=int, default=13)
    ap.add_argument("--viewport", type=lambda s: [int(v) for v in s.split("x")], default=[2560, 1440])
    ap.add_argument("--server-cores", default="0-3", help="taskset -c of both servers ('' for any)")
    ap.add_argument("--client-cores", default="4-7", help="taskset -c of the browser ('' for any)")
    args = harness.parse(ap)
    harness.check_kavu()
    return harness.run(lambda stack: body(args, stack), say)


if __name__ == "__main__":
    with contextlib.suppress(BrokenPipeError):
        sys.exit(main())
