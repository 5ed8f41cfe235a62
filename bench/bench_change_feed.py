#!/usr/bin/env python3
"""The change feed: what it costs per edit, how soon an edit shows in the tiles, and its faults.

    PYTHONPATH=$(scripts/dev_build.sh 3.8 bench tile_gate) .venv-3.8/bin/python bench/bench_change_feed.py
    ... --size small --edits 200 --only cost --cores 0-3

On a throwaway PostGIS with the sample cadastre (--size, large by default) and Redis:

- cost: the time of a single-row UPDATE and of a 10 000-row UPDATE of plots (each its own
  transaction, committed), with the feed installed and without, in interleaved repetitions
  (medians, spread, ratio);
- staleness: the host app (2 uvicorn workers) and two consumer processes (one consumes, the
  other waits for the lock); a storm of z16 hits and misses from --storm clients; --edits
  edits of one plot's STATUS, 4 at a time; for each, the time from its COMMIT to the first
  answer of its tile that shows the new value (p50/p99/max), and the answers without it
  after the consumer reported the batch done (kavu_feed_done);
- bulk: one UPDATE of 10 000 plots: COMMIT to done, cache keys before and after, answers
  of edited tiles without the edit after done;
- faults: the consuming process SIGKILLed right after a burst of edits (the other takes
  over: failover time), Redis restarted, PostgreSQL restarted, each with a burst of edits
  committed just before: how many edits never showed (lost) within 60 s.

The process pins itself to --cores (taskset) and prints the cores and the load average.
"""

import asyncio
import os
import random
import re
import signal
import statistics
import subprocess
import sys
import time

import harness
import sample_data
from app_server import AppServer

QUEUE = '"kavu_feed"."change_queue"'
Z = 16
BULK_ROWS = 10000
CONSUMER_CODE = ("import asyncio, sys\nimport kavu.tile_gate as t\n"
                 "asyncio.run(t.run_change_consumer(sys.argv[1]))\n")
FEED_ENV = {"KAVU_FEED_POLL_INTERVAL": "1", "KAVU_FEED_LOCK_RETRY": "1"}


def pct(values, p):
    values = sorted(values)
    if not values:
        return float("nan")
    return values[min(len(values) - 1, max(0, int(round(p / 100.0 * len(values) + 0.5)) - 1))]


def ms(s):
    return "%.2f ms" % (s * 1000.0)


# ---------------------------------------------------------------------------
# cost per edit


async def timed(conn, sql, *args):
    start = time.perf_counter()
    await conn.execute(sql, *args)
    return time.perf_counter() - start


async def cost(pg, reps, say):
    import asyncpg
    import kavu.tile_gate as tile_gate

    conn = await asyncpg.connect(pg.dsn)
    first = await conn.fetchval('SELECT min("ID") FROM "GIS"."PLOT"')
    single = {True: [], False: []}
    bulk = {True: [], False: []}
    single_sql = 'UPDATE "GIS"."PLOT" SET "STATUS" = "STATUS" WHERE "ID" = $1'
    bulk_sql = 'UPDATE "GIS"."PLOT" SET "STATUS" = "STATUS" WHERE "ID" >= $1 AND "ID" < $1 + %d' % BULK_ROWS
    for rep in range(reps):
        for feed in ((True, False) if rep % 2 == 0 else (False, True)):
            if feed:
                await tile_gate.install_change_feed(pg.dsn)
            else:
                await tile_gate.remove_change_feed(pg.dsn)
            times = [await timed(conn, single_sql, first + i) for i in range(50)]
            single[feed].append(statistics.median(times))
            bulk[feed].append(await timed(conn, bulk_sql, first))
            if feed:
                await conn.execute("DELETE FROM %s" % QUEUE)
    await tile_gate.remove_change_feed(pg.dsn)
    await conn.close()
    print("\n## Cost per edit (%d interleaved repetitions; medians, [min-max])\n" % reps)
    print("| statement | without the feed | with the feed | ratio |")
    print("|---|---|---|---|")
    for name, d in (("1-row UPDATE (median of 50)", single), ("%d-row UPDATE" % BULK_ROWS, bulk)):
        a, b = statistics.median(d[False]), statistics.median(d[True])
        print("| %s | %s [%s-%s] | %s [%s-%s] | %.2f |" % (name, ms(a), ms(min(d[False])), ms(max(d[False])),
                                                     ms(b), ms(min(d[True])), ms(max(d[True])), b / a))


# ---------------------------------------------------------------------------
# the served tiles


class Consumers(object):
    """Two consumer processes; which one holds the lock shows in its log."""

    def __init__(self, dsn, env, log_dir):
        self.dsn, self.env, self.log_dir = dsn, env, log_dir
        self.procs = []
        for _ in range(2):
            self.spawn()

    def spawn(self):
        i = len(self.procs)
        path = os.path.join(self.log_dir, "consumer%d.log" % i)
        log = open(path, "w")
        p = subprocess.Popen([sys.executable, "-c", CONSUMER_CODE, self.dsn], env=self.env, stdout=log,
                             stderr=subprocess.STDOUT)
        p.log_path = path
        self.procs.append(p)

    def holder(self):
        for p in self.procs:
            if p.poll() is None:
                with open(p.log_path) as f:
                    text = f.read()
                if text.count("this worker consumes") > text.count("failed, the batch stays queued"):
                    return p
        return None

    def dropped(self):
        """(changes, cache entries dropped) over the consumers' logs so far."""
        changes = dropped = 0
        for p in self.procs:
            with open(p.log_path) as f:
                for m in re.finditer(r"Change consumer: (\d+) change\(s\) of [^:]*done: (\d+) cache entries", f.read()):
                    changes += int(m.group(1))
                    dropped += int(m.group(2))
        return changes, dropped

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()


class Client(object):
    """GETs from a rotating set of loopback addresses (each below the 40/s limit)."""

    def __init__(self, port, addresses):
        self.conns = [harness.HttpConn(port, a) for a in addresses]
        self.i = 0

    async def get(self, path):
        self.i = (self.i + 1) % len(self.conns)
        c = self.conns[self.i]
        try:
            return await c.get(path)
        except (OSError, asyncio.IncompleteReadError):
            c.close()
            return 0, {}, b""


async def storm(port, tiles, n, stop, counts):
    async def one(k):
        client = Client(port, harness.source_addresses(2000)[200 + k * 40:200 + (k + 1) * 40])
        rng = random.Random(k)
        while not stop.is_set():
            status, headers, _ = await client.get(harness.tile_path(rng.choice(tiles)))
            kind = "hit" if headers.get("x-cache") == "HIT" else "miss %d" % status
            counts[kind] = counts.get(kind, 0) + 1
            await asyncio.sleep(0.002)
    await asyncio.gather(*(one(k) for k in range(n)))


class Done(object):
    """The consumer's kavu_feed_done notifications: the highest queue id done so far."""

    def __init__(self):
        self.last = 0
        self.changed = asyncio.Event()

    def __call__(self, conn, pid, channel, payload):
        self.last = max(self.last, int(payload))
        self.changed.set()

    async def reach(self, qid, timeout=60.0):
        deadline = time.monotonic() + timeout
        while self.last < qid:
            self.changed.clear()
            try:
                await asyncio.wait_for(self.changed.wait(), max(0.01, deadline - time.monotonic()))
            except asyncio.TimeoutError:
                return False
        return True


async def edit(conn, plot_id, value):
    async with conn.transaction():
        await conn.execute('UPDATE "GIS"."PLOT" SET "STATUS" = $1 WHERE "ID" = $2', value, plot_id)
        qid = await conn.fetchval("SELECT currval(pg_get_serial_sequence('%s', 'id'))" % QUEUE)
    return qid, time.monotonic()


async def visible(client, tile, value, since, timeout=60.0):
    """Seconds from `since` to the first answer of `tile` that holds `value`, or None."""
    needle = value.encode()
    while time.monotonic() - since < timeout:
        status, _, body = await client.get(harness.tile_path(tile))
        if status == 200 and needle in body:
            return time.monotonic() - since
        await asyncio.sleep(0.005)
    return None


async def stale_after_done(client, tile, value, checks=3):
    stale = 0
    for _ in range(checks):
        status, _, body = await client.get(harness.tile_path(tile))
        if status == 200 and value.encode() not in body:
            stale += 1
    return stale


async def served(pg, redis, args, log_dir, say):
    import asyncpg
    import kavu.tile_gate as tile_gate
    import redis as redis_py

    await tile_gate.install_change_feed(pg.dsn)
    env = harness.app_env(pg.env(), redis.env(), FEED_ENV, KAVU_CHANGE_CONSUMER="0", TILE_FAST_LANE="1")
    consumer_env = env
    standby = None
    if args.replica:
        # Tiles read from a hot standby that applies each commit --replica-delay ms late.
        import services
        standby = services.StandbyServer(pg, settings={"recovery_min_apply_delay": "%dms" % args.replica_delay})
        standby.start()
        env = dict(env, **standby.env())
        if args.replica_wait:
            consumer_env = dict(consumer_env, KAVU_FEED_REPLICAS=standby.dsn)
        say("tiles read from a standby applying commits %d ms late; the consumer %s for it"
            % (args.replica_delay, "waits" if args.replica_wait else "does not wait"))
    app = AppServer(env, log_dir, prefix=[])
    app.argv += ["--workers", "2"]
    app.start()
    consumers = Consumers(pg.dsn, consumer_env, log_dir)
    r = redis_py.Redis(host=redis.host, port=redis.port)
    conn = await asyncpg.connect(pg.dsn)
    listener = await asyncpg.connect(pg.dsn)
    done = Done()
    await listener.add_listener("kavu_feed_done", done)
    rows = await conn.fetch('SELECT "ID", ST_X(c), ST_Y(c) FROM (SELECT "ID", ST_Centroid("GEOMETRY") AS c'
                            ' FROM "GIS"."PLOT" ORDER BY random() LIMIT $1) AS s', args.edits + 200)
    plot_tiles = [(row[0], sample_data.tile_for_3857(row[1], row[2], Z)) for row in rows]
    storm_tiles = harness.candidate_tiles(args.size, Z, 400) + [t for _, t in plot_tiles[:200]]
    stop = asyncio.Event()
    counts = {}
    storm_task = asyncio.ensure_future(storm(app.port, storm_tiles, args.storm, stop, counts))
    serial = [0]

    def new_value():
        serial[0] += 1
        return "E%06d" % serial[0]

    async def edit_and_watch(editor, plot_id, tile, client, results):
        value = new_value()
        qid, committed = await edit(editor, plot_id, value)
        seen = await visible(client, tile, value, committed, args.show_timeout)
        reached = await done.reach(qid)
        stale = await stale_after_done(client, tile, value) if reached else 0
        results.append((seen, stale))

    editors = [await asyncpg.connect(pg.dsn) for _ in range(4)]

    def conn_for(plot_id):
        return editors[plot_id % len(editors)]

    clients = [Client(app.port, harness.source_addresses(2000)[i * 40:(i + 1) * 40]) for i in range(4)]
    try:
        while consumers.holder() is None:
            await asyncio.sleep(0.1)
        await asyncio.sleep(2)  # the storm warms the cache
        say("staleness: %d edits under the storm" % args.edits)
        results = []
        todo = list(plot_tiles[:args.edits])

        cached = []

        async def sample_keys():
            while todo:
                cached.append(sum(1 for _ in r.scan_iter(match="mvt_v8:plots:*", count=1000)))
                await asyncio.sleep(0.5)
        sampler = asyncio.ensure_future(sample_keys())

        async def lane(k):
            while todo:
                plot_id, tile = todo.pop()
                await edit_and_watch(editors[k], plot_id, tile, clients[k], results)
        await asyncio.gather(*(lane(k) for k in range(4)))
        await sampler
        seen = [s for s, _ in results if s is not None]
        unseen = len(results) - len(seen)
        seen = seen or [float("nan")]
        print("\n## Staleness: COMMIT to the first answer showing the edit (%d edits, %d storm clients)\n"
              % (len(results), args.storm))
        print("| p50 | p99 | max | never shown (%g s) | stale answers after done |" % args.show_timeout)
        print("|---|---|---|---|---|")
        print("| %s | %s | %s | %d | %d of %d |" % (ms(pct(seen, 50)), ms(pct(seen, 99)), ms(max(seen)),
                                                 unseen, sum(s for _, s in results),
                                                 3 * len(results)))
        print("\nstorm answers: %s" % ", ".join("%s %d" % kv for kv in sorted(counts.items())))
        changes, dropped = consumers.dropped()
        print("\nkeys dropped per change: %.2f (%d changes); plot keys cached (what a layer-wide"
              " invalidation drops each time): median %d of %d samples"
              % (dropped / max(1, changes), changes, statistics.median(cached) if cached else 0, len(cached)))

        # bulk edit of 10 000 plots
        first = await conn.fetchval('SELECT min("ID") FROM "GIS"."PLOT"')
        keys_before = sum(1 for _ in r.scan_iter(match="mvt_v8:plots:*", count=1000))
        async with conn.transaction():
            await conn.execute('UPDATE "GIS"."PLOT" SET "STATUS" = \'BULK\' WHERE "ID" >= $1 AND "ID" < $1 + %d'
                               % BULK_ROWS, first)
            qid = await conn.fetchval("SELECT currval(pg_get_serial_sequence('%s', 'id'))" % QUEUE)
            extents = await conn.fetchval("SELECT cardinality(extents) / 4 FROM %s WHERE id = $1" % QUEUE, qid)
        committed = time.monotonic()
        await done.reach(qid)
        consumed = time.monotonic() - committed
        keys_after = sum(1 for _ in r.scan_iter(match="mvt_v8:plots:*", count=1000))
        bulk_rows = await conn.fetch('SELECT ST_X(c), ST_Y(c) FROM (SELECT ST_Centroid("GEOMETRY") AS c FROM'
                                     ' "GIS"."PLOT" WHERE "ID" >= $1 AND "ID" < $1 + %d ORDER BY random()'
                                     ' LIMIT 50) AS s' % BULK_ROWS, first)
        stale = 0
        for x, y in bulk_rows:
            stale += await stale_after_done(clients[0], sample_data.tile_for_3857(x, y, Z), "BULK", 1)
        print("\n## Bulk edit: one UPDATE of %d plots\n" % BULK_ROWS)
        print("| extents queued | COMMIT to done | plot keys before | after | stale answers after done |")
        print("|---|---|---|---|---|")
        print("| %d | %s | %d | %d | %d of %d |" % (extents, ms(consumed), keys_before, keys_after, stale,
                                                 len(bulk_rows)))

        # faults
        print("\n## Faults (a burst of 20 edits committed just before each)\n")
        print("| fault | edits lost | all shown after | failover |")
        print("|---|---|---|---|")

        async def burst():
            picks = random.sample(plot_tiles, 20)
            out = []
            for plot_id, tile in picks:
                value = new_value()
                qid, committed = await edit(conn_for(plot_id), plot_id, value)
                out.append((tile, value, committed))
            return out

        async def shown(edits, start):
            got = await asyncio.gather(*(visible(clients[i % 4], t, v, start, args.show_timeout)
                                         for i, (t, v, _) in enumerate(edits)))
            lost = sum(1 for g in got if g is None)
            return lost, max(g for g in got if g is not None) if lost < len(got) else float("nan")

        # the consuming process killed
        holder = consumers.holder()
        edits = await burst()
        killed = time.monotonic()
        holder.send_signal(signal.SIGKILL)
        holder.wait()
        consumers.spawn()  # a restarted worker, for the next faults

        async def take_over():
            while consumers.holder() is None:
                await asyncio.sleep(0.02)
            return time.monotonic() - killed
        (lost, last), failover = await asyncio.gather(shown(edits, killed), take_over())
        print("| consumer SIGKILLed | %d of 20 | %s | %s (lock retry 1 s) |" % (lost, ms(last), ms(failover)))

        edits = await burst()
        start = time.monotonic()
        redis.restart()
        lost, last = await shown(edits, start)
        print("| Redis restarted | %d of 20 | %s | |" % (lost, ms(last)))

        edits = await burst()
        start = time.monotonic()
        for c in editors + [conn, listener]:
            c.terminate()
        pg.shut_down()
        pg.start_again()
        lost, last = await shown(edits, start)
        print("| PostgreSQL restarted | %d of 20 | %s | |" % (lost, ms(last)))
    finally:
        stop.set()
        await asyncio.gather(storm_task, return_exceptions=True)
        consumers.stop()
        app.stop()
        if standby is not None:
            standby.stop()


def main():
    ap = harness.arguments(__doc__, size="large", cores="0-3")
    ap.add_argument("--edits", type=int, default=1000, help="edits timed for staleness (default %(default)s)")
    ap.add_argument("--storm", type=int, default=8, help="storm clients (default %(default)s)")
    ap.add_argument("--reps", type=int, default=5, help="repetitions of the cost runs (default %(default)s)")
    ap.add_argument("--only", choices=["cost", "served"], help="one part only")
    ap.add_argument("--show-timeout", type=float, default=60.0,
                    help="seconds an edit may take to show before it counts as never shown (default %(default)s)")
    ap.add_argument("--replica", action="store_true",
                    help="serve the tiles from a streaming standby of the primary (pg_basebackup)")
    ap.add_argument("--replica-delay", type=int, default=300,
                    help="the standby's recovery_min_apply_delay in ms (default %(default)s)")
    ap.add_argument("--no-replica-wait", dest="replica_wait", action="store_false",
                    help="with --replica: the consumer does not wait for it (KAVU_FEED_REPLICAS unset)")
    args = harness.parse(ap)
    harness.check_kavu()
    say = harness.say

    def body(stack):
        import services
        redis, pg, counts = harness.start_services(
            stack, args.size, pg_settings=services.StandbyServer.REPLICATION_SETTINGS if args.replica else None)
        say("sample %s: %s" % (args.size, counts))
        log_dir = os.path.join(harness.ROOT, "out", "bench_change_feed")
        os.makedirs(log_dir, exist_ok=True)
        if args.only in (None, "cost"):
            asyncio.run(cost(pg, args.reps, say))
        if args.only in (None, "served"):
            asyncio.run(served(pg, redis, args, log_dir, say))
        print("\ncores: %s; load average %s" % (os.environ.get(harness.PINNED, "any"), harness.load_average()))
        return 0

    return harness.run(body, say)


if __name__ == "__main__":
    sys.exit(main())
