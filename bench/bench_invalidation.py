#!/usr/bin/env python3
"""Cache invalidation over many keys: kavu's task beside the per-key procedure and a bare scan.

    PYTHONPATH=$(scripts/dev_build.sh 3.8 bench tile_gate) .venv-3.8/bin/python bench/bench_invalidation.py
    ... --keys 50000 --rounds 5 --cores 2,3

A throwaway Redis gets --keys entries under the cache namespace (and as many
of another namespace, which every scan walks too). Each round times, in
turn and in a rotating order:

- kavu: `_invalidate_all_cache_task()` (SCAN pages of 100, each page
  removed with one UNLINK pipelined with the next SCAN);
- per-key DEL: the same scan with one DEL round trip per key, as the
  service did before;
- scan only: SCAN pages of --page keys (the service's page size) without
  removing anything (the floor: no invalidation walks the keyspace faster).

Prints the median of each and its ratio to the floor. The process pins
itself to --cores (taskset) and prints the cores it had.
"""

import asyncio
import contextlib
import os
import statistics
import sys
import time

import harness

NAMESPACE = "mvt_v8"


def seed(redis_server, n):
    import redis

    r = redis.Redis(host=redis_server.host, port=redis_server.port)
    for prefix in (NAMESPACE + ":plots:18", "other:plots:18"):
        pipe = r.pipeline(transaction=False)
        for i in range(n):
            pipe.set("%s:%d:%d" % (prefix, i, i), b"\x1a\x02tile", ex=3600)
        pipe.execute()
    r.close()


async def per_key_delete(client):
    count = 0
    async for key in client.scan_iter(match=NAMESPACE + ":*", count=100):
        await client.delete(key)
        count += 1
    return count


async def scan_only(client, page):
    count = 0
    async for _ in client.scan_iter(match=NAMESPACE + ":*", count=page):
        count += 1
    return count


async def run(args, redis_server):
    import kavu.tile_gate as tg

    methods = [
        ("kavu", lambda: tg._invalidate_all_cache_task()),
        ("per-key DEL", lambda: per_key_delete(tg.redis_client)),
        ("scan only", lambda: scan_only(tg.redis_client, args.page)),
    ]
    times = {name: [] for name, _ in methods}
    for round_no in range(args.rounds):
        order = methods[round_no % len(methods):] + methods[:round_no % len(methods)]
        for name, method in order:
            redis_server.command("FLUSHALL")
            seed(redis_server, args.keys)
            started = time.perf_counter()
            count = await method()
            times[name].append(time.perf_counter() - started)
            if count != args.keys:
                raise SystemExit("%s counted %d keys of %d" % (name, count, args.keys))
            left = redis_server.command("DBSIZE")
            expected = 2 * args.keys if name == "scan only" else args.keys
            if left != expected:
                raise SystemExit("%s left %d keys, expected %d" % (name, left, expected))
    return times


def main():
    ap = harness.arguments(__doc__, rounds=5, cores="2,3")
    ap.add_argument("--keys", type=int, default=50000, help="cache entries to invalidate (default 50000)")
    ap.add_argument("--page", type=int, default=1000, help="SCAN page of the floor (default 1000, as the service)")
    args = harness.parse(ap)
    with contextlib.ExitStack() as stack:
        redis_server, _, _ = harness.start_services(stack, postgis=False)
        os.environ.update(redis_server.env())
        import logging
        logging.disable(logging.INFO)  # the task's info line per run
        times = asyncio.run(run(args, redis_server))
    floor = statistics.median(times["scan only"])
    print("Python %s, cores %s, %d keys in the namespace beside %d others, %d rounds"
          % (sys.version.split()[0], sorted(os.sched_getaffinity(0)), args.keys, args.keys, args.rounds))
    print("%-12s %10s %10s %10s" % ("method", "median s", "min s", "x floor"))
    for name in ("kavu", "per-key DEL", "scan only"):
        t = times[name]
        print("%-12s %10.3f %10.3f %10.2f" % (name, statistics.median(t), min(t), statistics.median(t) / floor))


if __name__ == "__main__":
    main()
