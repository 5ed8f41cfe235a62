"""What every benchmark of this folder does before and around its own measurement.

    import harness                      # first: it puts dev/ and host/ on sys.path
    import sample_data
    import services
    from app_server import AppServer

A bench script keeps its measurement and its report; the prologue they
share is said here once:

- the paths (ROOT, BENCH_DIR, DEV_DIR, HOST_DIR), with dev/ (the throwaway
  PostgreSQL and Redis, the sample cadastre, the app server) and host/ put
  first on sys.path when this module is imported;
- arguments() and parse(): the parser, described by the first paragraph of
  the script's docstring, with the options several scripts take (OPTIONS),
  and with --cores the process re-executed under taskset before anything is
  measured;
- check_kavu(): a clear stop when kavu.tile_gate does not import;
- start_services(): Redis, and PostGIS with a sample dataset, stopped when
  the script's ExitStack closes; app_env(): the environment of a server the
  script starts;
- run(): the script's measurement, which Ctrl-C, SIGTERM and SIGHUP unwind
  through its clean-up (the servers on its ExitStack), which no second
  signal interrupts;
- what the load of several scripts is made of: the tiles spread over the
  dataset, their paths, loopback source addresses, a small HTTP/1.1
  keep-alive client and the latencies of a phase (Stats).
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import math
import os
import signal
import sys
from collections import Counter
from typing import Dict, List, Optional, Sequence, Tuple

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH_DIR)
DEV_DIR = os.path.join(ROOT, "dev")
HOST_DIR = os.path.join(ROOT, "host")
sys.path[:0] = [d for d in (DEV_DIR, HOST_DIR) if d not in sys.path]

import sample_data  # noqa: E402
import services  # noqa: E402

LAYER = "plots"
PINNED = "KAVU_BENCH_PINNED"  # the cores this process was re-executed on

# The options several scripts take; a script names the ones it takes with their defaults.
OPTIONS = {
    "size": dict(choices=sorted(sample_data.SIZES), help="sample dataset (default %(default)s)"),
    "seconds": dict(type=float, help="measured seconds of one run (default %(default)s)"),
    "reps": dict(type=int, help="interleaved repetitions (default %(default)s)"),
    "rounds": dict(type=int, help="interleaved rounds (default %(default)s)"),
    "concurrency": dict(type=int, help="requests in flight (default %(default)s)"),
    "out": dict(metavar="FILE", help="also write the results as Markdown to FILE"),
    "cores": dict(dest="pin_cores", metavar="LIST",
                  help="cores this process runs on (taskset -c; '' for any; default %(default)s)"),
}


def say(msg: str) -> None:
    print("[bench] " + msg, file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------
# The command line and the cores


def arguments(doc: str, **defaults) -> argparse.ArgumentParser:
    """A parser described by the first paragraph of `doc`, with the OPTIONS named in
    `defaults`, each with its default (e.g. size="large", out=None)."""
    ap = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    for name, default in defaults.items():
        ap.add_argument("--" + name, default=default, **OPTIONS[name])
    return ap


def parse(ap: argparse.ArgumentParser, argv: Optional[Sequence[str]] = None) -> argparse.Namespace:
    """The arguments; with --cores, this process is first re-executed pinned to them."""
    args = ap.parse_args(argv)
    pin_self(getattr(args, "pin_cores", ""))
    return args


def pin_self(cores: str) -> None:
    """Re-execute this process under `taskset -c cores`, once; '' leaves it where it is."""
    if cores and os.environ.get(PINNED) != cores:
        os.environ[PINNED] = cores
        os.execvp("taskset", ["taskset", "-c", cores, sys.executable] + sys.argv)


def load_average() -> str:
    """The machine's load average: other work on it skews the figures."""
    return "%.1f %.1f %.1f" % os.getloadavg()


def check_kavu() -> None:
    """Stops, saying how to get it, when kavu.tile_gate does not import here."""
    try:
        with contextlib.redirect_stdout(sys.stderr):
            import kavu.tile_gate  # noqa: F401
    except ImportError as e:
        raise SystemExit(
            "\n*** kavu.tile_gate cannot be imported (%s).\n"
            "Install it into this interpreter's venv (scripts/test.sh does) or put a development "
            "build on PYTHONPATH:\n  PYTHONPATH=$(scripts/dev_build.sh %d.%d bench tile_gate) %s %s\n"
            % (e, sys.version_info[0], sys.version_info[1], sys.executable, " ".join(sys.argv))) from e


# ---------------------------------------------------------------------------
# Services and signals


def start_services(stack: contextlib.ExitStack, size: Optional[str] = None, postgis: bool = True,
                   quiet: bool = True, pg_settings: Optional[Dict[str, str]] = None):
    """A throwaway Redis and (with postgis) PostGIS, stopped when `stack` closes; with
    `size` the PostGIS holds that sample dataset, with `pg_settings` over its server
    settings. (redis, pg or None, rows per table or None)."""
    services.ensure_installed(quiet=True)
    redis = stack.enter_context(services.RedisServer())
    pg = stack.enter_context(services.PostgresServer(settings=pg_settings)) if postgis else None
    counts = sample_data.load(pg.dsn, size, quiet=quiet) if size and pg is not None else None
    return redis, pg, counts


def app_env(*parts: Dict[str, str], **extra: str) -> Dict[str, str]:
    """The environment of a server the script starts: its own with `parts` and `extra`
    over it, host/ first on PYTHONPATH and the rest of PYTHONPATH made absolute (the
    server runs in another working directory)."""
    env = dict(os.environ)
    for p in parts:
        env.update(p)
    env.update(extra)
    env.pop(PINNED, None)
    env["PYTHONPATH"] = os.pathsep.join(
        [HOST_DIR] + [os.path.abspath(p) for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    return env


def _interrupt(signum, frame):
    raise KeyboardInterrupt()


def unwind_on_signals() -> None:
    """Ctrl-C (even when started with SIGINT ignored, as background jobs are), SIGTERM
    and SIGHUP raise KeyboardInterrupt, which unwinds through the script's clean-up."""
    signal.signal(signal.SIGINT, signal.default_int_handler)
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, _interrupt)


def ignore_signals() -> None:
    """From here on, no second interruption of the clean-up."""
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, signal.SIG_IGN)


def run(body, say, done: str = "servers stopped") -> int:
    """body(stack)'s exit status, or 130 when a signal unwound it; then, with the signals
    ignored, everything body put on the ExitStack `stack` is stopped in reverse."""
    unwind_on_signals()
    stack = contextlib.ExitStack()
    try:
        return body(stack)
    except KeyboardInterrupt:
        say("interrupted; cleaning up")
        return 130
    finally:
        ignore_signals()
        stack.close()
        say(done)


# ---------------------------------------------------------------------------
# Tiles, clients and figures


def candidate_tiles(size: str, z: int, limit: int) -> List[Tuple[int, int, int]]:
    """Up to `limit` tiles at zoom z spread evenly over the dataset's extent."""
    minx, miny, maxx, maxy = sample_data.extent_3857(size)
    inset = 1.0  # metres: stay off the outer edge of the data
    _, x0, y0 = sample_data.tile_for_3857(minx + inset, maxy - inset, z)
    _, x1, y1 = sample_data.tile_for_3857(maxx - inset, miny + inset, z)
    allt = [(z, x, y) for y in range(y0, y1 + 1) for x in range(x0, x1 + 1)]
    if len(allt) <= limit:
        return allt
    step = len(allt) / float(limit)
    return [allt[int(i * step + step / 2)] for i in range(limit)]


def tile_path(t: Tuple[int, int, int]) -> str:
    return "/gis/%s/%d/%d/%d.pbf" % (LAYER, t[0], t[1], t[2])


def positional_sql(sql: str) -> str:
    """kavu's tile SQL with its named envelope binds as asyncpg's $1..$4."""
    for i, name in enumerate(("min_x", "min_y", "max_x", "max_y")):
        sql = sql.replace(":" + name, "$%d" % (i + 1))
    return sql


class HttpConn(object):
    """One HTTP/1.1 keep-alive connection from a loopback source address, over plain
    asyncio streams so that the client costs little."""

    def __init__(self, port: int, local_ip: str):
        self.port = port
        self.local_ip = local_ip
        self.reader = None  # type: Optional[asyncio.StreamReader]
        self.writer = None  # type: Optional[asyncio.StreamWriter]

    async def open(self) -> None:
        self.reader, self.writer = await asyncio.open_connection(
            "127.0.0.1", self.port, local_addr=(self.local_ip, 0))

    def close(self) -> None:
        if self.writer is not None:
            self.writer.close()
        self.reader = self.writer = None

    async def _exchange(self, request: bytes) -> Tuple[int, Dict[str, str], bytes]:
        self.writer.write(request)
        head = await self.reader.readuntil(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ", 2)[1])
        headers = {}
        for line in lines[1:]:
            if line:
                k, _, v = line.partition(":")
                headers[k.strip().lower()] = v.strip()
        body = b""
        if status not in (204, 304) and not 100 <= status < 200:
            if "content-length" in headers:
                body = await self.reader.readexactly(int(headers["content-length"]))
            elif headers.get("transfer-encoding", "").lower() == "chunked":
                parts = []
                while True:
                    size = int((await self.reader.readuntil(b"\r\n")).split(b";")[0], 16)
                    if size == 0:
                        await self.reader.readuntil(b"\r\n")
                        break
                    parts.append(await self.reader.readexactly(size))
                    await self.reader.readexactly(2)
                body = b"".join(parts)
            else:
                body = await self.reader.read()
                self.close()
        if headers.get("connection", "").lower() == "close":
            self.close()
        return status, headers, body

    async def get(self, path: str) -> Tuple[int, Dict[str, str], bytes]:
        request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUser-Agent: kavu-bench\r\n\r\n"
                   % (path, self.port)).encode("ascii")
        for attempt in (0, 1):
            if self.writer is None:
                await self.open()
            try:
                return await self._exchange(request)
            except (ConnectionError, asyncio.IncompleteReadError):
                # The server closed an idle keep-alive connection: one retry.
                self.close()
                if attempt:
                    raise
        raise AssertionError("unreachable")


def source_addresses(n: int) -> List[str]:
    """n loopback client addresses (127.10.0.0/16): each has its own rate-limit bucket."""
    return ["127.10.%d.%d" % (1 + i // 250, 1 + i % 250) for i in range(n)]


class Stats(object):
    """Latencies (seconds) of the requests of one phase and its timed wall time."""

    def __init__(self, latencies: List[float], wall: float, concurrency: int,
                 statuses: Optional[Counter] = None, notes: Sequence[str] = ()):
        self.latencies = sorted(latencies)
        self.wall = wall
        self.concurrency = concurrency
        self.statuses = statuses if statuses is not None else Counter()
        self.notes = list(notes)

    @property
    def count(self) -> int:
        return len(self.latencies)

    @property
    def rps(self) -> float:
        return self.count / self.wall if self.wall > 0 else 0.0

    def pct(self, p: float) -> float:
        """Nearest-rank percentile in seconds."""
        if not self.latencies:
            return float("nan")
        k = max(0, min(len(self.latencies) - 1, int(math.ceil(p / 100.0 * len(self.latencies))) - 1))
        return self.latencies[k]
