"""The access log's CPU per line: uvicorn's logger beside host/access_log.py, interleaved, on one pinned core.

Both are configured by uvicorn's own logging config (no colours) onto a file;
each round logs LINES access lines, PER_TURN per turn of an asyncio loop (a
loaded worker answers several requests per turn), first through one, then the
other, alternating which goes first. Prints the median CPU per line with its
spread and the ratio, the interpreter and the core.

    .venv-3.8/bin/python bench/bench_access_log.py --cores 3
"""

import asyncio
import copy
import logging
import logging.config
import os
import statistics
import sys
import tempfile
import time

import harness
from access_log import AccessLog

ARGS = ("127.0.0.1:50123", "GET", "/gis/plots/16/39000/31000.pbf", "1.1", 200)
MESSAGE = '%s - "%s %s HTTP/%s" %d'


def configured(stream):
    from uvicorn.config import LOGGING_CONFIG
    config = copy.deepcopy(LOGGING_CONFIG)
    config["formatters"]["access"]["use_colors"] = False
    config["handlers"]["access"]["stream"] = stream
    logging.config.dictConfig(config)
    return logging.getLogger("uvicorn.access")


async def cpu_per_line(logger, lines, per_turn):
    t = time.process_time()
    for _ in range(lines // per_turn):
        for _ in range(per_turn):
            logger.info(MESSAGE, *ARGS)
        await asyncio.sleep(0)
    return (time.process_time() - t) / lines * 1e6


async def measure(args, stream):
    uvicorns = configured(stream)
    batched = AccessLog.for_loop(uvicorns, asyncio.get_event_loop())
    ways = {"uvicorn's logger": uvicorns, "access_log.AccessLog": batched}
    figures = {name: [] for name in ways}
    for rnd in range(args.rounds):
        order = list(ways) if rnd % 2 == 0 else list(reversed(list(ways)))
        for name in order:
            figures[name].append(await cpu_per_line(ways[name], args.lines, args.per_turn))
    return figures


def main(argv=None):
    ap = harness.arguments(__doc__, rounds=7, cores="3")
    ap.add_argument("--lines", type=int, default=40000, help="lines per round (%(default)s)")
    ap.add_argument("--per-turn", type=int, default=16, help="lines per turn of the loop (%(default)s)")
    args = harness.parse(ap, argv)
    with tempfile.TemporaryFile("w") as stream:
        figures = asyncio.run(measure(args, stream))
    ref = statistics.median(figures["uvicorn's logger"])
    print("## Access log, CPU per line (CPython %d.%d, core %s, %d rounds of %d lines, %d per loop turn, "
          "load average %s)\n" % (sys.version_info[0], sys.version_info[1], os.environ.get(harness.PINNED, "any"),
                                  args.rounds, args.lines, args.per_turn, harness.load_average()))
    print("| way | µs per line | spread | / uvicorn's logger |\n|---|---:|---:|---:|")
    for name, values in figures.items():
        m = statistics.median(values)
        print("| %s | %.1f | %.1f–%.1f | %.2f |" % (name, m, min(values), max(values), m / ref))
    return 0


if __name__ == "__main__":
    sys.exit(main())
