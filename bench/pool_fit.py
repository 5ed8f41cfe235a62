#!/usr/bin/env python3
"""Database pools against the server's connection limit: answers under load with backends paused.

    PYTHONPATH=$(scripts/dev_build.sh 3.8 pools tile_gate) .venv-3.8/bin/python bench/pool_fit.py
    ... --workers 7 --clients 200 --seconds 20 --pause-at 4 --pause 6 --order main,fitted,derived

For each configuration a fresh PostGIS with the small sample cadastre and a
Redis are started, and host/app.py is served by uvicorn with --workers
workers:

    main     the former settings: max_connections 100 and 10 + 20 overflow
             per worker, DB_POOL_TIMEOUT 30
    fitted   scripts/serve.sh's now: max_connections sized for the pools
             (services.connection_plan: 15 + 0 per worker, twice that room)
    derived  max_connections 100 and the pool sizes left unset: each worker
             takes its share of what the server allows at start-up

--clients connections from as many loopback addresses (below the rate limit)
ask for plots tiles at z15/z16 for --seconds, with the tile cache emptied
every half second so that most are misses. At --pause-at every server process
of the app's connections is frozen (SIGSTOP) for --pause seconds. Printed:
the answers by status and detail, the log lines that name "too many clients",
the most server processes of client connections at once (frozen ones too) and
the start-up warning, if any.
Bounded: each request by a 60 s watchdog, each run by its --seconds.
"""

import asyncio
import collections
import contextlib
import os
import random
import sys
import tempfile
import time

import harness
import services
from app_server import ServerProcess
from harness import HttpConn, candidate_tiles, say, source_addresses, tile_path

SIZE = "small"
HOST_APPLICATION = "kavu-host"
TOO_MANY = "too many clients"
MISFIT = "database pools exceed the server's connection limit"


def configurations(workers):
    plan = services.connection_plan(workers, {})
    return {
        "main": {"max_connections": 100,
                 "env": {"DB_POOL_SIZE": "10", "DB_MAX_OVERFLOW": "20", "DB_POOL_TIMEOUT": "30"}},
        "fitted": {"max_connections": plan["max_connections"],
                   "env": {"DB_POOL_SIZE": str(plan["pool_size"]),
                           "DB_MAX_OVERFLOW": str(plan["max_overflow"])}},
        "derived": {"max_connections": 100, "env": {}},
    }


def client_backends(pg):
    """Server processes of client connections (frozen ones too), counted without asking the
    server: a frozen backend may hold a lock that a new session would wait for."""
    n = 0
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/cmdline" % name, "rb") as f:
                    cmd = f.read()
                with open("/proc/%s/stat" % name) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                continue
            if ppid == pg.pid and b"127.0.0.1(" in cmd:
                n += 1
    return n


async def load(port, pg, redis, args):
    tiles = [tile_path(t) for z in (15, 16) for t in candidate_tiles(SIZE, z, 400)]
    conns = [HttpConn(port, a) for a in source_addresses(args.clients)]
    answers = collections.Counter()
    state = {"stop": False, "peak": 0, "paused": []}

    async def client(conn):
        while not state["stop"]:
            try:
                status, _, body = await asyncio.wait_for(conn.get(random.choice(tiles)), 60)
                detail = body.decode("utf-8", "replace") if status >= 400 else ""
                answers[(status, detail[:80])] += 1
            except Exception as e:
                conn.close()
                answers[("no answer", type(e).__name__)] += 1
            await asyncio.sleep(0.05)  # each address stays below its 40 a second

    async def conductor():
        started = time.monotonic()
        while time.monotonic() - started < args.seconds:
            redis.command("FLUSHDB")
            elapsed = time.monotonic() - started
            if not state["paused"] and args.pause_at <= elapsed < args.pause_at + args.pause:
                state["paused"] = pg.backend_pids(HOST_APPLICATION)
                pg.pause_backends(state["paused"])
                say("paused %d backends" % len(state["paused"]))
            elif state["paused"] and elapsed >= args.pause_at + args.pause and state["paused"] != "done":
                pg.resume_backends(state["paused"])
                say("resumed them")
                state["paused"] = "done"
            state["peak"] = max(state["peak"], client_backends(pg))
            await asyncio.sleep(0.5)
        state["stop"] = True

    try:
        await asyncio.gather(conductor(), *(client(c) for c in conns))
    finally:
        if isinstance(state["paused"], list):
            pg.resume_backends(state["paused"])
        for c in conns:
            c.close()
    return answers, state["peak"]


def run_one(name, config, args, log_dir, stack):
    """One configuration on servers of its own, stopped before the next starts (or by `stack`
    when a signal cuts the run short)."""
    one = stack.enter_context(contextlib.ExitStack())
    settings = {"max_connections": str(config["max_connections"])}
    redis, pg, _ = harness.start_services(one, SIZE, pg_settings=settings)
    env = harness.app_env(pg.env(), redis.env(), KAVU_WORKERS=str(args.workers))
    for k in ("DB_POOL_SIZE", "DB_MAX_OVERFLOW", "DB_POOL_TIMEOUT"):
        env.pop(k, None)
    env.update(config["env"])
    argv = [sys.executable, "-m", "uvicorn", "app:app", "--app-dir", harness.HOST_DIR,
            "--host", "127.0.0.1", "--port", "{PORT}", "--workers", str(args.workers),
            "--no-access-log", "--log-level", "info"]
    prefix = ["taskset", "-c", args.server_cores] if args.server_cores else []
    server = ServerProcess("uvicorn-" + name, argv, env, log_dir, prefix=prefix)
    one.callback(server.stop)
    server.start()
    server.wait_ready()
    time.sleep(2.0)  # every worker past its start-up
    say("%s: max_connections %s, %s" % (name, config["max_connections"], config["env"] or "pool sizes unset"))
    answers, peak = asyncio.run(load(server.port, pg, redis, args))
    one.close()
    with open(server.log_path, errors="replace") as f:
        log = f.read()
    return {"answers": answers, "peak": peak, "too_many": log.count(TOO_MANY),
            "warnings": [line for line in log.splitlines() if MISFIT in line],
            "max_connections": config["max_connections"]}


def run(args, stack):
    configs = configurations(args.workers)
    log_dir = stack.enter_context(tempfile.TemporaryDirectory(prefix="kavu-pools-"))
    results = {name: run_one(name, configs[name], args, log_dir, stack) for name in args.order.split(",")}
    print()
    for name, r in results.items():
        total = sum(r["answers"].values())
        print("## %s: max_connections %d, %d worker(s), most client backends at once %d"
              % (name, r["max_connections"], args.workers, r["peak"]))
        print("log lines naming \"too many clients\": %d; start-up warnings: %d"
              % (r["too_many"], len(r["warnings"])))
        for w in r["warnings"]:
            print("  " + w.split(":", 2)[-1].strip()[:200])
        print("| answer | count | share |")
        print("|---|---|---|")
        for (status, detail), n in sorted(r["answers"].items(), key=lambda kv: -kv[1]):
            print("| %s %s | %d | %.1f %% |" % (status, detail, n, 100.0 * n / max(total, 1)))
        print()
    print("load average %s" % harness.load_average())
    return 0


def main(argv=None):
    ap = harness.arguments(__doc__, seconds=20.0)
    ap.add_argument("--workers", type=int, default=7)
    ap.add_argument("--clients", type=int, default=200)
    ap.add_argument("--pause-at", type=float, default=4.0)
    ap.add_argument("--pause", type=float, default=6.0)
    ap.add_argument("--order", default="main,fitted,derived")
    ap.add_argument("--server-cores", default="", metavar="LIST", help="taskset cores of the app's workers")
    args = harness.parse(ap, argv)
    harness.check_kavu()
    return harness.run(lambda stack: run(args, stack), say)


if __name__ == "__main__":
    sys.exit(main())
