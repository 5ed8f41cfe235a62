#!/usr/bin/env python3
"""What one bounded await costs: asyncio.wait_for beside the bridge's bounded_wait.

    PYTHONPATH=build/dev-mine-3.8/site .venv-3.8/bin/python bench/bench_bounded_wait.py [--loop uvloop|asyncio]

The cache hit of a tile route waits for its Redis round trip with a time
limit. This times that limit alone, in one process: N awaits of a coroutine
that suspends once (asyncio.sleep(0)), each under asyncio.wait_for, under
kavu._bridge_probe.bounded_wait (the bridge's wait, as the routes use it),
and with no limit at all (the floor), in interleaved repetitions on the
given event loop. Prints the median µs an await over the repetitions and the
ratios to the floor. The process pins itself to --core (as taskset -c does)
and prints the cores it had. Needs the test build of kavu (_bridge_probe:
scripts/test.sh installs it; a development build with the probe target).
Bounded: --awaits times --reps awaits of each kind.
"""

import asyncio
import os
import statistics
import sys
import time

import harness


async def suspend_once():
    await asyncio.sleep(0)


async def unbounded(awaitable, timeout):
    return await awaitable


async def per_await_us(wait, n: int) -> float:
    start = time.perf_counter()
    for _ in range(n):
        await wait(suspend_once(), 1.0)
    return (time.perf_counter() - start) / n * 1e6


async def measure(kinds, n: int, reps: int):
    times = {name: [] for name, _ in kinds}
    for rep in range(reps):
        for name, wait in kinds[rep % len(kinds):] + kinds[:rep % len(kinds)]:  # a rotated order each time
            times[name].append(await per_await_us(wait, n))
    return times


def main() -> None:
    ap = harness.arguments(__doc__, reps=7)
    ap.add_argument("--loop", choices=["uvloop", "asyncio"], default="uvloop")
    ap.add_argument("--awaits", type=int, default=20000, help="awaits of one kind in a repetition")
    ap.add_argument("--core", type=int, default=os.cpu_count() - 1, help="the core to run on")
    args = harness.parse(ap)
    os.sched_setaffinity(0, {args.core})
    from kavu import _bridge_probe as probe

    if args.loop == "uvloop":
        import uvloop
        uvloop.install()
    kinds = [("no limit (floor)", unbounded), ("asyncio.wait_for", asyncio.wait_for),
             ("bridge bounded_wait", probe.bounded_wait)]
    times = asyncio.run(measure(kinds, args.awaits, args.reps))
    floor = statistics.median(times[kinds[0][0]])
    print("CPython %s, %s loop, cores %s, %d awaits x %d interleaved repetitions"
          % (sys.version.split()[0], args.loop, sorted(os.sched_getaffinity(0)), args.awaits, args.reps))
    print("%-22s %12s %10s" % ("wait", "µs / await", "/ floor"))
    for name, _ in kinds:
        m = statistics.median(times[name])
        print("%-22s %12.2f %10.2f" % (name, m, m / floor))


if __name__ == "__main__":
    main()
