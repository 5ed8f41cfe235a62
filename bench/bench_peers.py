#!/usr/bin/env python3
"""kavu's tile endpoint beside the peer tile servers and the floors of its stack, in one run.

    .venv-3.8/bin/python bench/bench_peers.py                    # large dataset, everything
    .venv-3.8/bin/python bench/bench_peers.py --size small --seconds 2 --reps 2   # quick
    .venv-3.8/bin/python bench/bench_peers.py --phases hits,parts --out peers.md

One throwaway PostGIS and Redis (dev/services.py) hold the synthetic
cadastre (dev/sample_data.py). Every server runs on the same cores
(taskset, --cores of them, and as many workers), the load generator on as
many others, PostgreSQL and Redis on the rest; the cores of each are printed.
The servers:

* kavu through the router: host/app.py under uvicorn (bench/bench_apps.py);
* kavu through the fast lane: the same app wrapped in
  kavu.tile_gate.tile_fast_lane, when the module has it (else a note);
* the floor of this stack, FastAPI + one Redis GET, and its miss path, the
  same SQL over a raw asyncpg pool with prepared statements and the same
  Redis GET/SET (bench/bench_apps.py);
* martin (a pinned release, built once with cargo into ~/.cache/kavu) with
  two sources: the plots table, and a SQL function (z, x, y) -> bytea that
  runs kavu's own tile SQL, so the work is the same; with its memory cache
  for hits and without it for misses;
* tipg (a pinned release in its own venv on the newest CPython; no cache);
* kavu as the main job serves it: host/app.py as scripts/serve.sh starts
  it (host/uvicorn_cli.py, the fast lane, the access log, gzip level 6,
  CORS for its own origin, its database pool per worker, the raw lane
  under uvicorn's protocol), asked by a plain client and by one that
  accepts gzip, and once more with the raw lane off (KAVU_RAW_LANE=0);
* nginx (Debian's package, installed when missing) serving the same z16
  tiles as static files: the ceiling of any server on these cores.

The load comes from bench/loadgen (Go, built here into build/loadgen):
keep-alive connections from --addrs loopback source addresses (4096, so
kavu's 40 requests a second per address are not reached below 160 000 a
second; 1024 was too few once the main job passed 40 000); any 429 makes the run
invalid, and the report says so first. Repetitions are interleaved (each
repetition visits every server, in a rotated order); the tables give
medians over them beside their spread, ratios, and the machine's load
average after each row's runs. Runs last --seconds (10 by default).

Just before and just after each run, when nothing of the benchmark runs,
the busy share of the cores given to PostgreSQL and Redis is read from
/proc/stat (--busy-window): above --max-busy, other work on the machine
shares them and would slow every row by chance, so the run is not reported
(exit status 3, naming the runs) unless --allow-busy-cores is given, and
then the report lists them.

Phases (--phases, all by default):

* hits: warmed z16 tiles at --concurrency clients, at --cores workers and
  at 1 worker (with --baseline, an earlier build's router and lane rows
  beside, for a before/after in one run);
* p99: the same hits at 64 clients, latency beside the floor's;
* misses: one request per tile per round at z12, z14, z16, the cache
  emptied before each round;
* parts: where a kavu hit's time goes, 1 worker, found by taking one part
  out at a time (bench/bench_apps.py), on each interpreter;
* loops: hits and z16 misses at 1 worker on each interpreter with
  asyncio + h11 and with uvloop + httptools.

The Python servers run on each interpreter of --pythons (each needs kavu:
installed in .venv-X.Y by scripts/test.sh, or --site X.Y=DIR of a
development build). Every figure is printed, none asserted. Bounded: each
load run by its own time limit, the whole run by --max-minutes.
"""

from __future__ import annotations

import contextlib
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from typing import Dict, List, Optional, Sequence, Tuple

import harness
import sample_data
import services
from app_server import ServerProcess
from harness import BENCH_DIR, HOST_DIR, LAYER, ROOT, candidate_tiles, positional_sql, tile_path

MARTIN_VERSION = "1.14.0"
TIPG_VERSION = "1.6.1"
TIPG_PINS = os.path.join(BENCH_DIR, "bench_peers_tipg.txt")
CACHE_DIR = os.environ.get("KAVU_CACHE_DIR") or os.path.join(os.path.expanduser("~"), ".cache", "kavu")
LOADGEN_SRC = os.path.join(BENCH_DIR, "loadgen")
LOADGEN_BIN = os.path.join(ROOT, "build", "loadgen", "loadgen")
FUNCTION_SCHEMA = "kavu_bench"
FUNCTION_NAME = "plots_kavu_sql"
HIT_ZOOM = 16
PARTS = [  # (name in bench/bench_apps.py, what the row says)
    ("ratelimit", "the rate-limit round trip"),
    ("session", "the per-request database session"),
    ("accesslog", "the access log"),
    ("waitfor", "the time-out (wait_for) around the cache GET"),
]


def say(msg: str) -> None:
    print("[peers] " + msg, file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------
# Toolchains and peers, installed on first use


def _which(cmd: str, extra: Sequence[str] = ()) -> Optional[str]:
    found = shutil.which(cmd)
    if found:
        return found
    for d in extra:
        if os.access(os.path.join(d, cmd), os.X_OK):
            return os.path.join(d, cmd)
    return None


def _apt_install(package: str) -> None:
    say("installing %s from Debian's packages" % package)
    # RUNLEVEL=1: a package with a service (nginx) is installed without starting it.
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive", RUNLEVEL="1")
    for argv in (["apt-get", "update", "-q"], ["apt-get", "install", "-y", "-q", package]):
        subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=False)


def _tool(cmd: str, package: str, extra_dirs: Sequence[str]) -> Optional[str]:
    path = _which(cmd, extra_dirs)
    if path is None:
        _apt_install(package)
        path = _which(cmd, extra_dirs)
    return path


def build_loadgen() -> str:
    go = _tool("go", "golang-go", ["/usr/local/go/bin", "/usr/lib/go/bin"])
    if go is None:
        raise RuntimeError("no Go toolchain (apt-get install golang-go)")
    os.makedirs(os.path.dirname(LOADGEN_BIN), exist_ok=True)
    # Local toolchain only, and the module has no dependencies: nothing is fetched.
    env = dict(os.environ, GOTOOLCHAIN="local", GOFLAGS="-mod=mod", CGO_ENABLED="0")
    r = subprocess.run([go, "build", "-o", LOADGEN_BIN, "."], cwd=LOADGEN_SRC, env=env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       universal_newlines=True)
    if r.returncode != 0:
        raise RuntimeError("building the load generator failed:\n" + r.stdout)
    return LOADGEN_BIN


def build_martin() -> Tuple[Optional[str], str]:
    """(path of the martin binary or None, a note)."""
    root = os.path.join(CACHE_DIR, "martin-" + MARTIN_VERSION)
    binary = os.path.join(root, "bin", "martin")
    if os.access(binary, os.X_OK):
        return binary, "martin %s (cached in %s)" % (MARTIN_VERSION, root)
    cargo = _tool("cargo", "cargo", [os.path.join(os.path.expanduser("~"), ".cargo", "bin")])
    if cargo is None:
        return None, "martin rows skipped: no cargo"
    say("building martin %s with cargo (once; cached in %s)" % (MARTIN_VERSION, root))
    r = subprocess.run([cargo, "install", "martin", "--version", MARTIN_VERSION, "--locked",
                        "--no-default-features", "--features", "postgres", "--root", root, "-j", "4"],
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       universal_newlines=True)
    if r.returncode != 0 or not os.access(binary, os.X_OK):
        return None, "martin rows skipped: cargo install failed:\n" + "\n".join(r.stdout.splitlines()[-15:])
    return binary, "martin %s (built into %s)" % (MARTIN_VERSION, root)


def ensure_tipg(newest_python: str) -> Tuple[Optional[str], str]:
    """(python of tipg's own venv or None, a note)."""
    venv = os.path.join(CACHE_DIR, "tipg-" + TIPG_VERSION)
    py = os.path.join(venv, "bin", "python")
    stamp = os.path.join(venv, ".kavu-pins")
    with open(TIPG_PINS) as f:
        want = f.read()
    if not (os.access(py, os.X_OK) and os.path.exists(stamp) and open(stamp).read() == want):
        say("installing tipg %s into its own venv %s" % (TIPG_VERSION, venv))
        if not os.access(py, os.X_OK):
            r = subprocess.run([newest_python, "-m", "venv", venv], stdin=subprocess.DEVNULL)
            if r.returncode != 0:
                return None, "tipg rows skipped: no venv with %s" % newest_python
        r = subprocess.run([py, "-m", "pip", "install", "-q", "-c", TIPG_PINS,
                            "tipg", "uvicorn", "uvloop", "httptools"],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           universal_newlines=True)
        if r.returncode != 0:
            return None, "tipg rows skipped: pip failed:\n" + r.stdout[-2000:]
        with open(stamp, "w") as f:
            f.write(want)
    version = subprocess.run([py, "-c", "import platform, tipg; print(tipg.__version__, platform.python_version())"],
                             stdout=subprocess.PIPE, universal_newlines=True).stdout.split()
    return py, "tipg %s on CPython %s (%s)" % (version[0], version[1], venv)


# ---------------------------------------------------------------------------
# Cores


class Cores(object):
    """Which cores the servers, the load generator and PostgreSQL + Redis get."""

    def __init__(self, per_server: int):
        avail = sorted(os.sched_getaffinity(0))
        k = max(1, min(per_server, len(avail)))
        self.note = ""
        if len(avail) >= 2 * k + 1:
            self.server, self.load, self.services = avail[:k], avail[k:2 * k], avail[2 * k:]
        else:
            half = max(1, len(avail) // 2)
            self.server, self.load = avail[:half], avail[half:] or avail
            self.services = avail
            self.note = " (too few cores for separate sets: PostgreSQL and Redis share them all)"
        self.available = avail

    @staticmethod
    def spec(cores: Sequence[int]) -> str:
        return ",".join(str(c) for c in cores)

    def taskset(self, cores: Sequence[int]) -> List[str]:
        return ["taskset", "-c", self.spec(cores)]

    def pin_tree(self, pid: int, cores: Sequence[int]) -> None:
        """Pin a running server and its children (later children inherit it)."""
        for p in services._family(pid):
            subprocess.run(["taskset", "-a", "-p", "-c", self.spec(cores), str(p)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def describe(self) -> str:
        return ("cores available %s; each server on %s, load generator on %s, PostgreSQL + Redis on %s%s"
                % (self.spec(self.available), self.spec(self.server), self.spec(self.load),
                   self.spec(self.services), self.note))


def cpu_times() -> Dict[int, Tuple[int, int]]:
    """(busy, total) clock ticks of each core since boot, from /proc/stat."""
    out = {}
    with open("/proc/stat") as f:
        for line in f:
            name, _, rest = line.partition(" ")
            if name.startswith("cpu") and name[3:].isdigit():
                ticks = [int(v) for v in rest.split()]
                idle = ticks[3] + (ticks[4] if len(ticks) > 4 else 0)  # idle + iowait
                total = sum(ticks[:8])  # guest time is already inside user and nice
                out[int(name[3:])] = (total - idle, total)
    return out


def busy_share(cores: Sequence[int], seconds: float) -> float:
    """The share of `cores` busy over the next `seconds` (0..1), whoever keeps them busy."""
    t0 = cpu_times()
    time.sleep(seconds)
    t1 = cpu_times()
    busy = sum(t1[c][0] - t0[c][0] for c in cores if c in t0 and c in t1)
    total = sum(t1[c][1] - t0[c][1] for c in cores if c in t0 and c in t1)
    return busy / float(total) if total > 0 else 0.0


# ---------------------------------------------------------------------------
# Interpreters that serve kavu


class Interp(object):
    def __init__(self, version: str, python: str, site: Optional[str], kavu_file: str, has_lane: bool,
                 host_dir: str = HOST_DIR):
        self.version, self.python, self.site = version, python, site
        self.kavu_file, self.has_lane, self.host_dir = kavu_file, has_lane, host_dir

    def pythonpath(self) -> str:
        parts = [self.site] if self.site else []
        return os.pathsep.join(parts + [self.host_dir, BENCH_DIR])


_PROBE = ("import json, sys, io, contextlib\n"
          "with contextlib.redirect_stdout(io.StringIO()):\n"
          "    import kavu.tile_gate as t\n"
          "    sql = {z: [t.generate_mvt_sql(%r, z)[0], t.generate_mvt_sql(%r, z)[1]['cache_ttl']]\n"
          "           for z in range(t.LAYER_CONFIG[%r].get('min_zoom', 0), 21)}\n"
          "print(json.dumps({'file': t.__file__, 'lane': hasattr(t, 'tile_fast_lane'), 'sql': sql}))\n"
          % (LAYER, LAYER, LAYER))


def probe_kavu(py: str, site: Optional[str]) -> Tuple[Optional[Dict], str]:
    """(what the probe tells of kavu under `py` with `site` first on the path, or None; the error line)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(([site] if site else []) + [HOST_DIR]))
    r = subprocess.run([py, "-c", _PROBE], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, universal_newlines=True)
    if r.returncode != 0:
        return None, (r.stderr.strip().splitlines() or ["?"])[-1]
    return json.loads(r.stdout.strip().splitlines()[-1]), ""


def find_interps(versions: Sequence[str], sites: Dict[str, str]) -> Tuple[List[Interp], Dict, List[str]]:
    """The interpreters with kavu importable, the tile SQL per zoom (from the first), notes."""
    found, notes, sql = [], [], None
    for v in versions:
        py = os.path.join(ROOT, ".venv-" + v, "bin", "python")
        if not os.access(py, os.X_OK):
            notes.append("CPython %s skipped: no .venv-%s (scripts/test.sh makes it)" % (v, v))
            continue
        site = sites.get(v)
        info, error = probe_kavu(py, site)
        if info is None:
            notes.append("CPython %s skipped: kavu.tile_gate does not import in .venv-%s (%s)" % (v, v, error))
            continue
        found.append(Interp(v, py, site, info["file"], info["lane"]))
        if sql is None:
            sql = {int(z): (text, int(ttl)) for z, (text, ttl) in info["sql"].items()}
    return found, sql or {}, notes


# ---------------------------------------------------------------------------
# The load generator


class Load(object):
    def __init__(self, binary: str, cores: Cores, addrs: int, log_dir: str, flush_redis: str):
        self.binary, self.cores, self.addrs = binary, cores, addrs
        self.log_dir, self.flush_redis = log_dir, flush_redis
        self._files = {}  # type: Dict[Tuple[str, ...], str]

    def _paths_file(self, paths: Sequence[str]) -> str:
        key = tuple(paths)
        if key not in self._files:
            fd, name = tempfile.mkstemp(prefix="paths-", suffix=".txt", dir=self.log_dir)
            with os.fdopen(fd, "w") as f:
                f.write("\n".join(paths) + "\n")
            self._files[key] = name
        return self._files[key]

    def run(self, port: int, paths: Sequence[str], concurrency: int, seconds: float, warmup: float,
            rounds: int = 0, flush: bool = False, headers: Sequence[str] = ()) -> Dict:
        argv = self.cores.taskset(self.cores.load) + [
            self.binary, "-port", str(port), "-paths", self._paths_file(paths), "-c", str(concurrency),
            "-addrs", str(max(self.addrs, concurrency)), "-seconds", str(seconds), "-warmup", str(warmup),
            "-max-seconds", str(max(60.0, 20 * (seconds + warmup)))]
        for h in headers:
            argv += ["-header", h]
        if rounds:
            argv += ["-rounds", str(rounds)]
            if flush:
                argv += ["-flush-redis", self.flush_redis]
        limit = 60 + 25 * (seconds + warmup)
        r = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           universal_newlines=True, timeout=limit)
        if r.returncode != 0:
            raise RuntimeError("load generator failed (%d): %s" % (r.returncode, r.stderr.strip()))
        return json.loads(r.stdout)


# ---------------------------------------------------------------------------
# Servers


class Env(object):
    """What every server is started with."""

    def __init__(self, args, cores: Cores, log_dir: str, pg: services.PostgresServer,
                 redis: services.RedisServer, sql_file: str):
        self.args, self.cores, self.log_dir = args, cores, log_dir
        self.pg, self.redis, self.sql_file = pg, redis, sql_file

    def base(self) -> Dict[str, str]:
        env = dict(os.environ)
        env.update(self.pg.env())
        env.update(self.redis.env())
        env["KAVU_BENCH_SQL"] = self.sql_file
        return env


def uvicorn_server(e: Env, name: str, interp: Interp, target: str, workers: int, loop: str = "uvloop",
                   http: str = "httptools", access_log: bool = False, without: Sequence[str] = (),
                   lane: bool = False) -> ServerProcess:
    env = e.base()
    env["PYTHONPATH"] = interp.pythonpath()
    env["KAVU_BENCH_WITHOUT"] = ",".join(p for p in without if p != "accesslog")
    env["KAVU_BENCH_LANE"] = "1" if lane else "0"
    # Each worker's pool stays within what one worker can use at once.
    env["DB_POOL_SIZE"] = str(max(4, e.args.concurrency))
    argv = [interp.python, "-m", "uvicorn", target, "--app-dir", BENCH_DIR, "--host", "127.0.0.1",
            "--port", "{PORT}", "--workers", str(workers), "--loop", loop, "--http", http,
            "--timeout-keep-alive", "120",
            "--log-level", "info" if access_log else "warning",
            "--access-log" if access_log else "--no-access-log"]
    return ServerProcess(name, argv, env, e.log_dir, prefix=e.cores.taskset(e.cores.server))


def martin_server(e: Env, binary: str, name: str, cache_mb: int, workers: int) -> ServerProcess:
    port = services.free_port()
    config = os.path.join(e.log_dir, name + ".yaml")
    props = {"ID": "int4", "PLOT_NO": "text", "STATUS": "text", "AREA_SYSTEM": "float8",
             "GENERAL_LU": "text", "CADZONE": "text", "DETAIL_LU": "text", "file_no": "text"}
    lines = [
        "listen_addresses: '127.0.0.1:%d'" % port,
        "worker_processes: %d" % workers,
        "cache_size_mb: %d" % cache_mb,
        "keep_alive: 120",
        "postgres:",
        "  connection_string: '%s'" % e.pg.dsn,
        "  pool_size: %d" % max(4, e.args.concurrency),
        "  auto_publish: false",
        "  tables:",
        "    plots_table:",
        "      schema: GIS",
        "      table: PLOT",
        "      srid: 3857",
        "      geometry_column: GEOMETRY",
        "      id_column: ID",
        "      geometry_type: POLYGON",
        "      minzoom: 8",
        "      properties:",
    ] + ["        %s: %s" % kv for kv in props.items()] + [
        "  functions:",
        "    plots_kavu:",
        "      schema: %s" % FUNCTION_SCHEMA,
        "      function: %s" % FUNCTION_NAME,
        "      minzoom: 8",
    ]
    with open(config, "w") as f:
        f.write("\n".join(lines) + "\n")
    env = dict(os.environ, RUST_LOG="warn")
    return ServerProcess(name, [binary, "--config", config], env, e.log_dir, port=port,
                         prefix=e.cores.taskset(e.cores.server))


def tipg_server(e: Env, python: str, workers: int) -> ServerProcess:
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    env.update({"DATABASE_URL": e.pg.dsn, "TIPG_DB_SCHEMAS": '["GIS"]', "TIPG_DB_TABLES": '["GIS.PLOT"]',
                "TIPG_DB_MAX_CONN_SIZE": str(max(4, e.args.concurrency))})
    cwd = tempfile.mkdtemp(prefix="tipg-", dir=e.log_dir)  # no stray .env file
    argv = [python, "-m", "uvicorn", "tipg.main:app", "--host", "127.0.0.1", "--port", "{PORT}",
            "--workers", str(workers), "--loop", "uvloop", "--http", "httptools",
            "--timeout-keep-alive", "120", "--no-access-log", "--log-level", "warning"]
    return ServerProcess("tipg", argv, env, e.log_dir, cwd=cwd, prefix=e.cores.taskset(e.cores.server))


# What scripts/serve.sh starts: the host app with the fast lane (on unless TILE_FAST_LANE
# says otherwise), the access log, gzip at level 6 (tiles compressed once per worker,
# gzip 6 and brotli 5), CORS for the app's own origin, the
# bounds on slow clients, 5 s keep-alive, no forwarded headers, its pool per worker.
MAIN_JOB = "kavu as the main job serves it (lane, access log, gzip, CORS)"
MAIN_JOB_ROUTER = "kavu router as the main job serves it (no lane; access log, gzip, CORS)"
MAIN_JOB_NO_RAW = "kavu as the main job serves it, raw lane off (KAVU_RAW_LANE=0)"
MAIN_JOB_ENV = {"GZIP_LEVEL": "6", "KAVU_TILE_GZIP_LEVEL": "6", "KAVU_TILE_BROTLI_LEVEL": "5",
                "KAVU_TILE_COMPRESS_MIN_SIZE": "500", "KAVU_HEADER_TIMEOUT": "10", "KAVU_SEND_TIMEOUT": "30",
                "DB_POOL_SIZE": str(services.APP_POOL_SIZE), "DB_MAX_OVERFLOW": str(services.APP_MAX_OVERFLOW)}
GZIP_CLIENT = ("Accept-Encoding: gzip",)


def main_job_server(e: Env, name: str, interp: Interp, workers: int, lane: bool = True,
                    raw_lane: bool = True) -> ServerProcess:
    port = services.free_port()
    env = e.base()
    env.pop("TILE_FAST_LANE", None)
    env.pop("KAVU_RAW_LANE", None)
    if not lane:
        env["TILE_FAST_LANE"] = "0"  # the main job's one switch for the lane: every hit through the router
    if not raw_lane:
        env["KAVU_RAW_LANE"] = "0"  # the lane's hits answered through uvicorn's own protocol
    # Metrics on, as scripts/serve.sh runs it: the workers record into a directory of the server's own.
    metrics_dir = tempfile.mkdtemp(prefix="metrics-", dir=e.log_dir)
    env.update(MAIN_JOB_ENV, PYTHONPATH=interp.pythonpath(), KAVU_WORKERS=str(workers),
               CORS_ORIGINS="http://127.0.0.1:%d" % port, KAVU_METRICS_DIR=metrics_dir)
    argv = [interp.python, os.path.join(interp.host_dir, "uvicorn_cli.py"), "app:app", "--app-dir", interp.host_dir,
            "--host", "127.0.0.1", "--port", "{PORT}", "--workers", str(workers), "--loop", "uvloop",
            "--http", "httptools", "--timeout-keep-alive", "5", "--access-log", "--no-proxy-headers"]
    return ServerProcess(name, argv, env, e.log_dir, port=port, prefix=e.cores.taskset(e.cores.server))


def ensure_nginx() -> Tuple[Optional[str], str]:
    """(path of nginx or None, a note): Debian's package, installed when missing."""
    path = _tool("nginx", "nginx", ["/usr/sbin"])
    if path is None:
        return None, "nginx row skipped: no nginx (apt-get install nginx)"
    version = subprocess.run([path, "-v"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             universal_newlines=True).stdout.strip().split("/")[-1]
    return path, "nginx %s (%s)" % (version, path)


def static_tiles(stack: contextlib.ExitStack, dsn: str, tiles, sql_by_zoom) -> str:
    """A folder holding `tiles` as files at kavu's tile paths, readable by nginx's workers,
    removed when `stack` closes."""
    import asyncio
    import asyncpg
    from helpers.utils import xyz_to_bbox_web_mercator

    root = tempfile.mkdtemp(prefix="kavu-peers-static-")
    stack.callback(shutil.rmtree, root, True)
    os.chmod(root, 0o755)

    async def write():
        con = await asyncpg.connect(sample_data.libpq_dsn(dsn))
        try:
            for t in tiles:
                b = xyz_to_bbox_web_mercator(*t)
                data = await con.fetchval(positional_sql(sql_by_zoom[t[0]][0]), b["minx"], b["miny"], b["maxx"],
                                          b["maxy"])
                path = os.path.join(root, tile_path(t).lstrip("/"))
                os.makedirs(os.path.dirname(path), mode=0o755, exist_ok=True)
                with open(path, "wb") as f:
                    f.write(bytes(data))
                os.chmod(path, 0o644)
        finally:
            await con.close()

    asyncio.run(write())
    for d, _, _ in os.walk(root):
        os.chmod(d, 0o755)
    return root


def nginx_server(e: Env, binary: str, root: str, workers: int) -> ServerProcess:
    """nginx serving the tiles of `root` as static files with the hit's headers: the ceiling."""
    port = services.free_port()
    prefix = os.path.join(e.log_dir, "nginx")
    os.makedirs(prefix, exist_ok=True)
    temp = " ".join("%s_temp_path %s/%s;" % (k, prefix, k) for k in ("client_body", "proxy", "fastcgi",
                                                                        "uwsgi", "scgi"))
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""daemon off;
master_process on;
worker_processes %(workers)d;
pid %(prefix)s/nginx.pid;
error_log %(prefix)s/error.log warn;
events { worker_connections 4096; }
http {
    access_log off;
    sendfile on; tcp_nopush on; tcp_nodelay on;
    keepalive_timeout 120; keepalive_requests 10000000;
    types { application/vnd.mapbox-vector-tile pbf; }
    %(temp)s
    server {
        listen 127.0.0.1:%(port)d;
        root %(root)s;
        location / { add_header Cache-Control "public, max-age=1800"; add_header X-Cache HIT; }
    }
}
""" % {"workers": workers, "prefix": prefix, "temp": temp, "port": port, "root": root})
    return ServerProcess("nginx", [binary, "-p", prefix, "-c", conf], dict(os.environ), e.log_dir, port=port,
                         prefix=e.cores.taskset(e.cores.server))


def function_source_sql(sql_by_zoom: Dict[int, Tuple[str, int]]) -> str:
    """A SQL function (z, x, y) -> bytea running kavu's tile SQL of zoom z on the tile's envelope."""
    branches = "\n".join("      WHEN %d THEN $kavu%d$%s$kavu%d$" % (z, z, positional_sql(text), z)
                         for z, (text, _ttl) in sorted(sql_by_zoom.items()))
    return """
CREATE SCHEMA IF NOT EXISTS %(schema)s;
CREATE OR REPLACE FUNCTION %(schema)s.%(name)s(z integer, x integer, y integer) RETURNS bytea
LANGUAGE plpgsql STABLE PARALLEL SAFE AS $fn$
DECLARE
  size double precision := 2 * pi() * 6378137.0 / (1 << z);
  origin double precision := pi() * 6378137.0;
  tile bytea;
BEGIN
  EXECUTE CASE z
%(branches)s
      ELSE 'SELECT NULL::bytea WHERE $1 + $2 + $3 + $4 IS NULL' END
    INTO tile
    USING -origin + x * size, origin - (y + 1) * size, -origin + (x + 1) * size, origin - y * size;
  RETURN tile;
END
$fn$;
""" % {"schema": FUNCTION_SCHEMA, "name": FUNCTION_NAME, "branches": branches}


# ---------------------------------------------------------------------------
# Measurements


class Target(object):
    """One row: a server and the URL form of its tiles."""

    def __init__(self, label: str, server: ServerProcess, path_of, caching: bool, group: str = "",
                 workers: int = 1, headers: Sequence[str] = ()):
        self.label, self.server, self.path_of = label, server, path_of
        self.caching, self.group, self.workers = caching, group, workers
        self.headers = list(headers)  # extra request header lines of its client


def kavu_path(t):
    return tile_path(t)


def martin_table_path(t):
    return "/plots_table/%d/%d/%d" % t


def martin_function_path(t):
    return "/plots_kavu/%d/%d/%d" % t


def tipg_path(t):
    return "/collections/GIS.PLOT/tiles/WebMercatorQuad/%d/%d/%d" % t


class Bench(object):
    def __init__(self, args, load: Load, deadline: float):
        self.args, self.load, self.deadline = args, load, deadline
        self.n429 = 0
        self.problems = []  # type: List[str]
        self.busy = []  # type: List[str]  # runs whose PostgreSQL + Redis cores had other work

    def quiet_services(self, label: str, when: str) -> float:
        """The busy share of the PostgreSQL + Redis cores just before or after a run, when
        none of this benchmark's load runs: what keeps them busy then is other work on the
        machine, which would slow the database and the cache of the run beside it."""
        share = busy_share(self.load.cores.services, self.args.busy_window)
        if share > self.args.max_busy:
            self.busy.append("%s, %s its run: %.0f %%" % (label, when, 100 * share))
        return share

    def out_of_time(self) -> bool:
        return time.monotonic() > self.deadline

    def measure(self, targets: Sequence[Target], tiles, concurrency: int, rounds: bool,
                expect_hits: bool) -> Dict[str, List[Dict]]:
        """Interleaved repetitions over the targets; each target's runs."""
        runs = {t.label: [] for t in targets}  # type: Dict[str, List[Dict]]
        for rep in range(self.args.reps):
            if self.out_of_time():
                self.problems.append("--max-minutes reached: later repetitions left out")
                break
            k = rep % len(targets)
            for t in list(targets[k:]) + list(targets[:k]):
                paths = [t.path_of(tile) for tile in tiles]
                before = self.quiet_services(t.label, "before")
                cpu0 = cpu_seconds(t.server.proc.pid)
                if rounds:
                    r = self.load.run(t.server.port, paths, concurrency, self.args.seconds, 0,
                                      rounds=self.args.min_rounds, flush=t.caching, headers=t.headers)
                else:
                    r = self.load.run(t.server.port, paths, concurrency, self.args.seconds,
                                      self.args.warmup, headers=t.headers)
                # CPU of the server per answer: what a request costs it, whatever else the machine runs.
                r["cpu_us"] = (cpu_seconds(t.server.proc.pid) - cpu0) * 1e6 / max(1, r["completed"])
                r["load1"] = os.getloadavg()[0]
                r["busy"] = max(before, self.quiet_services(t.label, "after"))
                self._check(t, r, expect_hits)
                runs[t.label].append(r)
        return runs

    def _check(self, t: Target, r: Dict, expect_hits: bool) -> None:
        statuses = r.get("statuses", {})
        n429 = statuses.get("429", 0)
        self.n429 += n429
        odd = {k: v for k, v in statuses.items() if k != "200"}
        if odd or r.get("errors"):
            self.problems.append("%s: answers %s, %d errors %s" % (t.label, statuses, r.get("errors", 0),
                                                                 r.get("last_error", "")))
        if t.caching and expect_hits and r["hits"] != r["requests"]:
            self.problems.append("%s: %d of %d hits were misses" % (t.label, r["requests"] - r["hits"],
                                                                   r["requests"]))
        if t.caching and not expect_hits and r["hits"]:
            self.problems.append("%s: %d cache hits in a miss phase" % (t.label, r["hits"]))
        if any(h.lower().startswith("accept-encoding:") for h in t.headers) and expect_hits \
                and r.get("gzipped", 0) != r["requests"]:
            self.problems.append("%s: %d of %d answers were not gzip-compressed"
                                 % (t.label, r["requests"] - r.get("gzipped", 0), r["requests"]))
        if t.server.died():
            raise RuntimeError("%s died:\n%s" % (t.label, services._tail(t.server.log_path)))


_TICK = float(os.sysconf("SC_CLK_TCK"))


def cpu_seconds(pid: int) -> float:
    """User + system CPU of a server's process tree so far."""
    total = 0
    for p in services._family(pid):
        try:
            with open("/proc/%d/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return total / _TICK


def med(runs: Sequence[Dict], key: str) -> float:
    vals = [r[key] for r in runs if r.get("requests")]
    return statistics.median(vals) if vals else float("nan")


def spread(runs: Sequence[Dict]) -> str:
    vals = [r["rps"] for r in runs if r.get("requests")]
    return "%.0f–%.0f" % (min(vals), max(vals)) if vals else "-"


def load_of(runs: Sequence[Dict]) -> str:
    """The machine's 1-minute load average at the end of the row's runs: median (highest)."""
    vals = [r["load1"] for r in runs if "load1" in r]
    return "%.1f (%.1f)" % (statistics.median(vals), max(vals)) if vals else "-"


def ratio(a: float, b: float) -> str:
    if not a or not b or a != a or b != b:
        return "-"
    return "%.2f" % (a / b)


def md_table(header: Sequence[str], rows: Sequence[Sequence[str]], left: Sequence[int] = (0,)) -> str:
    out = ["| " + " | ".join(header) + " |",
           "|" + "|".join("---" if i in left else "---:" for i in range(len(header))) + "|"]
    out += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(out)


def fmt(v: float, digits: int = 0) -> str:
    return "-" if v != v else "{:,.{d}f}".format(v, d=digits).replace(",", " ")


# ---------------------------------------------------------------------------
# Phases


class Run(object):
    """Everything a phase needs: settings, servers' surroundings, tiles, the figures so far."""

    def __init__(self, args, e: Env, bench: Bench, interps: List[Interp], martin: Optional[str],
                 tipg: Optional[str], tiles: Dict[int, List], nginx: Optional[str] = None,
                 static_root: str = ""):
        self.args, self.e, self.bench, self.interps = args, e, bench, interps
        self.martin, self.tipg, self.tiles = martin, tipg, tiles
        self.nginx, self.static_root = nginx, static_root
        self.sections = []  # type: List[str]
        self.targets_met = []  # type: List[Tuple[str, str, str]]
        self.main = interps[0]
        self.load_at_start = harness.load_average()

    @contextlib.contextmanager
    def serving(self, servers: Sequence[ServerProcess]):
        try:
            for s in servers:
                s.start()
            for s in servers:
                s.wait_ready(120)
            for s in servers:
                self.e.cores.pin_tree(s.proc.pid, self.e.cores.server)  # uvicorn's workers too
            yield
        finally:
            for s in servers:
                s.stop()

    def warm(self, targets: Sequence[Target], tiles) -> None:
        for t in targets:
            if t.caching:
                self.bench.load.run(t.server.port, [t.path_of(x) for x in tiles], 1, 1, 0, rounds=1)
                return  # they share one Redis

    def app_target(self, label: str, interp: Interp, app: str, workers: int, **kw) -> Target:
        """A row of one of bench/bench_apps.py's apps under uvicorn (kavu's tile paths, Redis cache)."""
        server = uvicorn_server(self.e, "%s %s" % (label, interp.version), interp, "bench_apps:" + app, workers, **kw)
        return Target(label, server, kavu_path, True, app, workers)

    def kavu_targets(self, interp: Interp, workers: int, suffix: str = "", **kw) -> List[Target]:
        out = [self.app_target("kavu, router" + suffix, interp, "kavu", workers, **kw)]
        if interp.has_lane:
            out.append(self.app_target("kavu, fast lane" + suffix, interp, "kavu", workers, lane=True, **kw))
        return out

    def floor_target(self, interp: Interp, workers: int, label: str, **kw) -> Target:
        return self.app_target(label, interp, "floor", workers, **kw)

    def main_job_targets(self, interp: Interp, workers: int, suffix: str = "", gzip: bool = False) -> List[Target]:
        """The main job's rows: a plain client and (with gzip) a gzip-accepting one, one server."""
        server = main_job_server(self.e, "main job %d %s%s" % (workers, interp.version, suffix), interp, workers)
        out = [Target(MAIN_JOB + suffix, server, kavu_path, True, "main", workers)]
        if gzip:
            out.append(Target(MAIN_JOB + GZIPPED + suffix, server, kavu_path, True, "main", workers,
                              headers=GZIP_CLIENT))
        return out

    def main_job_router_target(self, interp: Interp, workers: int, suffix: str = "") -> Target:
        """The main job with its lane switched off: the router under every one of the main job's flags."""
        server = main_job_server(self.e, "main job router %d %s" % (workers, interp.version), interp, workers,
                                 lane=False)
        return Target(MAIN_JOB_ROUTER + suffix, server, kavu_path, True, "main", workers)

    def main_job_without_raw_lane(self, interp: Interp, workers: int, suffix: str = "") -> Target:
        """The main job with the raw lane off: the fast lane's hits answered through uvicorn's protocol."""
        server = main_job_server(self.e, "main job no raw lane %d %s" % (workers, interp.version), interp, workers,
                                 raw_lane=False)
        return Target(MAIN_JOB_NO_RAW + suffix, server, kavu_path, True, "main", workers)

    def baseline_of(self, interp: Interp) -> Optional[Interp]:
        """The same interpreter serving the --baseline build of its version, if one was given."""
        site = self.args.baselines.get(interp.version)
        if not site:
            return None
        info, _ = probe_kavu(interp.python, site)
        return Interp(interp.version, interp.python, site, site, bool(info and info["lane"]),
                      os.path.abspath(self.args.baseline_host or HOST_DIR))

    def lane_note(self) -> str:
        return ("" if self.main.has_lane else
                "\n\nkavu through the fast lane: not measured, kavu.tile_gate has no tile_fast_lane yet.")

    # -- hits ------------------------------------------------------------

    def phase_hits(self) -> None:
        a, w, tiles = self.args, self.args.cores, self.tiles[HIT_ZOOM]
        targets = []
        if self.nginx:
            targets.append(Target(NGINX, nginx_server(self.e, self.nginx, self.static_root, w), kavu_path, False,
                                  "nginx", w))
        if self.martin:
            m = martin_server(self.e, self.martin, "martin-cache", 512, w)
            targets += [Target("martin, memory cache, table source", m, martin_table_path, False, "martin", w),
                        Target("martin, memory cache, kavu's SQL as a function", m, martin_function_path,
                               False, "martin", w)]
        targets += self.main_job_targets(self.main, w, gzip=True)
        targets.append(self.main_job_without_raw_lane(self.main, w))
        targets.append(self.floor_target(self.main, w, FLOOR_HITS))
        targets += self.kavu_targets(self.main, w)
        targets.append(self.main_job_router_target(self.main, w))
        one = self.main_job_targets(self.main, 1, ", 1 worker", gzip=True)
        one.append(self.main_job_without_raw_lane(self.main, 1, ", 1 worker"))
        one.append(self.floor_target(self.main, 1, FLOOR_HITS + ", 1 worker"))
        one += self.kavu_targets(self.main, 1, ", 1 worker")
        one.append(self.main_job_router_target(self.main, 1, ", 1 worker"))
        targets += one
        baseline = self.baseline_of(self.main)
        if baseline:
            targets += self.main_job_targets(baseline, w, ", baseline build", gzip=True)
            targets += self.kavu_targets(baseline, w, ", baseline build")
            targets += self.kavu_targets(baseline, 1, ", baseline build, 1 worker")
        if self.tipg:
            targets.append(Target("tipg (no cache)", tipg_server(self.e, self.tipg, w), tipg_path, False, "tipg", w))
        servers = list({id(t.server): t.server for t in targets}.values())
        say("hits: %d servers, %d rows, %d tiles at z%d" % (len(servers), len(targets), len(tiles), HIT_ZOOM))
        with self.serving(servers):
            self.warm(targets, tiles)
            runs = self.bench.measure(targets, tiles, a.concurrency, rounds=False, expect_hits=True)
        by = {t.label: med(runs[t.label], "rps") for t in targets}
        martin_w, nginx_w = by.get("martin, memory cache, table source"), by.get(NGINX)
        rows = []
        for t in targets:
            rs = runs[t.label]
            floor = by[FLOOR_HITS if t.workers == w else FLOOR_HITS + ", 1 worker"]
            rows.append([t.label, str(t.workers), fmt(med(rs, "rps")), spread(rs), fmt(med(rs, "p50_us") / 1e3, 2),
                         fmt(med(rs, "p99_us") / 1e3, 2), fmt(med(rs, "cpu_us")), ratio(by[t.label], floor),
                         ratio(by[t.label], martin_w) if t.workers == w else "-",
                         ratio(by[t.label], nginx_w) if t.workers == w else "-", load_of(rs)])
        self.sections.append(
            "### Cache hits, z%d, %d clients, CPython %s\n\n" % (HIT_ZOOM, a.concurrency, self.main.version)
            + md_table(["server", "workers", "req/s", "req/s over repetitions", "p50 ms", "p99 ms",
                        "server CPU µs/req", "÷ floor", "÷ martin", "÷ nginx", "load average"], rows)
            + "\n\nRatios compare with the floor of the same workers, and with martin and nginx at %d workers. "
              "The main job is host/app.py as scripts/serve.sh starts it (host/uvicorn_cli.py, the fast lane, "
              "the access log, gzip level 6, CORS for its own origin); the gzip-accepting client sends "
              "\"%s\", as every browser does; its router row is the same server with TILE_FAST_LANE=0. "
              "The plain router and lane rows are bench/bench_apps.py's app without "
              "the access log, gzip and CORS. nginx serves the same tiles as static files (the ceiling), "
              "martin from its memory cache, kavu and the floor from Redis, tipg renders every tile. Server "
              "CPU is user + system time of the server's processes per answer (PostgreSQL and Redis not "
              "included); the load average is the machine's 1-minute figure after each run, median "
              "(highest)." % (w, GZIP_CLIENT[0]) + self.lane_note())
        floor_w = by.get(FLOOR_HITS)
        main_w, main_gzip_w = by.get(MAIN_JOB), by.get(MAIN_JOB + GZIPPED)
        self.targets_met.append(("main job hits ≥ 4× the floor (%d workers)" % w, ratio(main_w, floor_w), "4.00"))
        self.targets_met.append(("main job hits ≥ 0.3× martin's memory cache", ratio(main_w, martin_w), "0.30"))
        self.targets_met.append(("gzip-accepting hits ≥ 0.8× plain hits (main job)", ratio(main_gzip_w, main_w),
                                 "0.80"))
        self.targets_met.append(("hits through the router ≥ 1.0× the floor (%d workers)" % w,
                                 ratio(by.get("kavu, router"), floor_w), "1.00"))
        self.targets_met.append(("hits through the router ≥ 1.0× the floor, main job flags (%d workers)" % w,
                                 ratio(by.get(MAIN_JOB_ROUTER), floor_w), "1.00"))

    # -- p99 at 64 clients ----------------------------------------------

    def phase_p99(self) -> None:
        w, tiles, c = self.args.cores, self.tiles[HIT_ZOOM], 64
        targets = [self.floor_target(self.main, w, FLOOR_HITS)] + self.main_job_targets(self.main, w)
        targets += self.kavu_targets(self.main, w)
        say("p99: hits at %d clients" % c)
        with self.serving([t.server for t in targets]):
            self.warm(targets, tiles)
            runs = self.bench.measure(targets, tiles, c, rounds=False, expect_hits=True)
        floor = runs[targets[0].label]
        rows = [[t.label, str(w), fmt(med(runs[t.label], "rps")), spread(runs[t.label]),
                 fmt(med(runs[t.label], "p50_us") / 1e3, 2), fmt(med(runs[t.label], "p99_us") / 1e3, 2),
                 ratio(med(runs[t.label], "p99_us"), med(floor, "p99_us")), load_of(runs[t.label])] for t in targets]
        self.sections.append("### Cache hits at %d clients: latency\n\n" % c + md_table(
            ["server", "workers", "req/s", "req/s over repetitions", "p50 ms", "p99 ms", "p99 / floor's",
             "load average"], rows))
        for t in targets[1:]:
            self.targets_met.append(("p99 of hits at 64 clients ≤ 1.5× the floor's (%s)" % t.label,
                                     ratio(med(runs[t.label], "p99_us"), med(floor, "p99_us")), "≤ 1.50"))

    # -- misses ----------------------------------------------------------

    def phase_misses(self) -> None:
        a, w = self.args, self.args.cores
        targets = []
        if self.martin:
            m = martin_server(self.e, self.martin, "martin-nocache", 0, w)
            targets += [Target("martin, kavu's SQL as a function", m, martin_function_path, False, "martin", w),
                        Target("martin, table source", m, martin_table_path, False, "martin", w)]
        targets.append(self.floor_target(self.main, w, FLOOR_MISSES))
        targets += self.main_job_targets(self.main, w)
        targets.append(self.kavu_targets(self.main, w)[0])
        targets.append(self.floor_target(self.main, 1, FLOOR_MISSES + ", 1 worker"))
        targets += self.main_job_targets(self.main, 1, ", 1 worker")
        targets.append(self.kavu_targets(self.main, 1, ", 1 worker")[0])
        baseline = self.baseline_of(self.main)
        if baseline:
            for suffix, workers in ((", baseline build", w), (", baseline build, 1 worker", 1)):
                targets += self.main_job_targets(baseline, workers, suffix)
                targets.append(self.kavu_targets(baseline, workers, suffix)[0])
        if self.tipg:
            targets.append(Target("tipg", tipg_server(self.e, self.tipg, w), tipg_path, False, "tipg", w))
        servers = list({id(t.server): t.server for t in targets}.values())
        rows = []
        with self.serving(servers):
            for z in a.miss_zooms:
                tiles = self.tiles.get(z)
                if not tiles:
                    continue
                say("misses at z%d: %d tiles a round" % (z, len(tiles)))
                runs = self.bench.measure(targets, tiles, a.concurrency, rounds=True, expect_hits=False)
                by = {t.label: med(runs[t.label], "rps") for t in targets}
                for t in targets:
                    floor = by[FLOOR_MISSES if t.workers == w else FLOOR_MISSES + ", 1 worker"]
                    rs = runs[t.label]
                    rows.append(["z%d" % z, t.label, str(t.workers), fmt(by[t.label]), spread(rs),
                                 fmt(med(rs, "p50_us") / 1e3, 2), fmt(med(rs, "p99_us") / 1e3, 2),
                                 fmt(med(rs, "cpu_us")), ratio(by[t.label], floor), load_of(rs)])
                for suffix, workers in (("", w), (", 1 worker", 1)):
                    want = "0.90" if z >= 16 else "0.95"
                    for kavu in (MAIN_JOB, "kavu, router"):
                        self.targets_met.append(
                            ("z%d misses ≥ %s× the raw asyncpg floor (%s, %d workers)" % (z, want, kavu, workers),
                             ratio(by[kavu + suffix], by[FLOOR_MISSES + suffix]), want))
        self.sections.append(
            "### Cache misses, %d clients, one request per tile a round, CPython %s\n\n"
            % (a.concurrency, self.main.version)
            + md_table(["zoom", "server", "workers", "req/s", "req/s over repetitions", "p50 ms", "p99 ms",
                        "server CPU µs/req", "÷ floor", "load average"], rows, left=(0, 1))
            + "\n\nkavu and the floor have their Redis emptied before each round (outside the timed part); "
              "martin runs without its cache. The table source is martin's own SQL over the plots table, "
              "the function source kavu's SQL.")

    # -- per-part cost of a hit ------------------------------------------

    def phase_parts(self) -> None:
        tiles = self.tiles[HIT_ZOOM]
        for interp in self.interps:
            variants = [("kavu, as the main job (access log on)", []),
                        ] + [("without " + text, [name]) for name, text in PARTS] + [
                        ("with redis-py's Python parser instead of hiredis", ["hiredis"])]
            targets = []
            for label, without in variants:
                targets.append(self.app_target(label, interp, "kavu", 1, access_log="accesslog" not in without,
                                               without=without))
            targets.append(self.floor_target(interp, 1, "floor app (FastAPI + one Redis GET)"))
            say("parts on CPython %s: %d servers of 1 worker" % (interp.version, len(targets)))
            with self.serving([t.server for t in targets]):
                self.warm(targets, tiles)
                runs = self.bench.measure(targets, tiles, self.args.concurrency, rounds=False, expect_hits=True)
            us = {t.label: med(runs[t.label], "cpu_us") for t in targets}
            full, floor = us[targets[0].label], us[targets[-1].label]
            rows = [["the floor app: uvicorn, FastAPI routing and dependencies, one Redis GET", fmt(floor)]]
            parts = 0.0
            for (label, _without), (_name, text) in zip(variants[1:], PARTS):
                cost = full - us[label]
                parts += cost
                rows.append([text, fmt(cost)])
            rows.append(["the rest (bridge, answer headers, cache class, client address, ...)",
                         fmt(full - floor - parts)])
            rows.append(["**a kavu hit, 1 worker, as the main job**", "**%s**" % fmt(full)])
            rows.append(["(its req/s beside the floor's)", "%s / %s" % (fmt(med(runs[targets[0].label], "rps")),
                                                                       fmt(med(runs[targets[-1].label], "rps")))])
            rows.append(["(hiredis parser: what its absence adds)", fmt(us[variants[-1][0]] - full)])
            self.sections.append(
                "### Where a kavu hit's time goes, CPython %s, 1 worker, uvloop + httptools\n\n" % interp.version
                + md_table(["part", "CPU µs a request"], rows)
                + "\n\nFound by taking out one part at a time (bench/bench_apps.py): the server process's "
                  "user + system CPU per answer (median of the repetitions); each part = the whole minus "
                  "the whole without it. The rate limit and the time-out are taken out by replacing the "
                  "module's redis_client or safe_cache_get, which also sends the hit through the steps one by "
                  "one instead of the fused round trip: those two rows are the fused hit against that path "
                  "without the part, and may come out negative.")

    # -- interpreters and event loops ------------------------------------

    def phase_loops(self) -> None:
        hit_tiles, miss_tiles = self.tiles[HIT_ZOOM], self.tiles.get(16) or self.tiles[HIT_ZOOM]
        combos = [(i, loop, http) for i in self.interps for loop, http in (("asyncio", "h11"), ("uvloop", "httptools"))]
        targets = []
        for interp, loop, http in combos:
            tag = "CPython %s, %s + %s" % (interp.version, loop, http)
            for app in ("floor", "kavu"):
                targets.append(self.app_target(app + " | " + tag, interp, app, 1, loop=loop, http=http))
        say("loops: %d servers of 1 worker" % len(targets))
        with self.serving([t.server for t in targets]):
            self.warm(targets, hit_tiles)
            hits = self.bench.measure(targets, hit_tiles, self.args.concurrency, rounds=False, expect_hits=True)
            misses = self.bench.measure(targets, miss_tiles, self.args.concurrency, rounds=True, expect_hits=False)
        rows = []
        base = {}
        for interp, loop, http in combos:
            tag = "CPython %s, %s + %s" % (interp.version, loop, http)
            f_hit, k_hit = med(hits["floor | " + tag], "rps"), med(hits["kavu | " + tag], "rps")
            f_miss, k_miss = med(misses["floor | " + tag], "rps"), med(misses["kavu | " + tag], "rps")
            base.setdefault(interp.version, (k_hit, k_miss))
            b = base[interp.version]
            first = base[self.interps[0].version]
            rows.append([interp.version, "%s + %s" % (loop, http), fmt(k_hit), fmt(f_hit), ratio(k_hit, f_hit),
                         fmt(k_miss), fmt(f_miss), ratio(k_miss, f_miss),
                         ratio(k_hit, b[0]), ratio(k_miss, b[1]), ratio(k_hit, first[0])])
        self.sections.append(
            "### Interpreter and event loop, 1 worker, %d clients\n\n" % self.args.concurrency
            + md_table(["CPython", "loop + http", "kavu hits req/s", "floor hits", "kavu / floor",
                        "kavu z16 misses req/s", "floor misses", "kavu / floor", "kavu hits / asyncio",
                        "kavu misses / asyncio", "kavu hits / first CPython, asyncio"], rows, left=(0, 1)))


PHASES = ["hits", "p99", "misses", "parts", "loops"]
NGINX = "nginx, the same tiles as static files"
FLOOR_HITS = "FastAPI + one Redis GET (floor)"
FLOOR_MISSES = "raw asyncpg + Redis GET/SET (floor)"
GZIPPED = ", gzip-accepting client"


# ---------------------------------------------------------------------------
# Main


def choose_tiles(dsn: str, size: str, zooms: Sequence[int], sql_by_zoom, limit: int) -> Dict[int, List]:
    """Up to `limit` tiles with features per zoom, spread over the data (as bench_tiles chooses them)."""
    import asyncio
    import asyncpg
    from helpers.utils import xyz_to_bbox_web_mercator

    async def pick():
        out = {}
        con = await asyncpg.connect(sample_data.libpq_dsn(dsn))
        try:
            for z in zooms:
                sql = positional_sql(sql_by_zoom[z][0])
                chosen = []
                for t in candidate_tiles(size, z, limit):
                    b = xyz_to_bbox_web_mercator(*t)
                    if await con.fetchval(sql, b["minx"], b["miny"], b["maxx"], b["maxy"]):
                        chosen.append(t)
                out[z] = chosen
        finally:
            await con.close()
        return out

    return asyncio.run(pick())


def parse_args(argv=None):
    ap = harness.arguments(__doc__, size="large", concurrency=16, seconds=10.0, reps=3, out=None)
    ap.add_argument("--cores", type=int, default=4, help="cores (and workers) of each server (default 4)")
    ap.add_argument("--warmup", type=float, default=1.0, help="unmeasured seconds before a hit run (default 1)")
    ap.add_argument("--min-rounds", type=int, default=2, help="least rounds of a miss run (default 2)")
    ap.add_argument("--tiles", type=int, default=50, help="most tiles per zoom (default 50)")
    ap.add_argument("--miss-zooms", default="12,14,16")
    ap.add_argument("--addrs", type=int, default=4096, help="loopback source addresses (default 4096)")
    ap.add_argument("--pythons", default="", help="interpreters of the Python servers (default: 3.8 and the "
                                                  "newest .venv-X.Y); the first one serves the peer tables")
    ap.add_argument("--site", action="append", default=[], metavar="X.Y=DIR",
                    help="kavu for interpreter X.Y from DIR (a development build's site directory)")
    ap.add_argument("--baseline", action="append", default=[], metavar="X.Y=DIR",
                    help="an earlier kavu build for X.Y (a development build's site directory): the hits phase "
                         "serves its main job, router and fast lane beside the current ones, the misses phase its "
                         "router and main job")
    ap.add_argument("--baseline-host", metavar="DIR",
                    help="the host/ folder the baseline build runs with (its own checkout's, when the host app "
                         "changed with it; default: this checkout's)")
    ap.add_argument("--phases", default=",".join(PHASES), help="some of " + ",".join(PHASES))
    ap.add_argument("--no-martin", action="store_true")
    ap.add_argument("--no-tipg", action="store_true")
    ap.add_argument("--no-nginx", action="store_true")
    ap.add_argument("--max-busy", type=float, default=0.25, metavar="SHARE",
                    help="the most the PostgreSQL + Redis cores may be busy just before or after a run, when "
                         "nothing of the benchmark runs (default 0.25); above it the run is not reported")
    ap.add_argument("--busy-window", type=float, default=0.5, metavar="SECONDS",
                    help="how long that check looks, before and after each run (default 0.5)")
    ap.add_argument("--allow-busy-cores", action="store_true",
                    help="report even when those cores were busy with other work (the report says so)")
    ap.add_argument("--max-minutes", type=float, default=60.0, help="the run stops measuring after this")
    args = harness.parse(ap, argv)
    args.miss_zooms = [int(z) for z in args.miss_zooms.split(",") if z.strip()]
    args.phases = [p for p in args.phases.split(",") if p]
    if set(args.phases) - set(PHASES):
        ap.error("unknown phases: %s" % ", ".join(sorted(set(args.phases) - set(PHASES))))
    if args.cores < 1 or args.concurrency < 1 or args.reps < 1 or args.seconds <= 0:
        ap.error("--cores, --concurrency, --reps and --seconds must be positive")
    args.sites = dict(s.split("=", 1) for s in args.site)
    args.baselines = dict(s.split("=", 1) for s in args.baseline)
    if not args.pythons:
        vs = sorted((d[len(".venv-"):] for d in os.listdir(ROOT) if re.match(r"\.venv-\d+\.\d+$", d)),
                    key=lambda v: tuple(int(p) for p in v.split(".")))
        args.pythons = ",".join(dict.fromkeys(([v for v in vs if v == "3.8"] or vs[:1]) + vs[-1:]))
    args.pythons = [v for v in args.pythons.split(",") if v]
    return args


def measure(args, stack: contextlib.ExitStack) -> int:
    t0 = time.monotonic()
    try:
        interps, sql_by_zoom, notes = find_interps(args.pythons, args.sites)
        if not interps:
            raise RuntimeError("no interpreter can import kavu.tile_gate:\n  " + "\n  ".join(notes))
        cores = Cores(args.cores)
        say(cores.describe())
        loadgen = build_loadgen()
        martin, martin_note = (None, "martin rows skipped (--no-martin)") if args.no_martin else build_martin()
        newest = subprocess.run([interps[-1].python, "-c", "import sys; print(sys._base_executable)"],
                                stdout=subprocess.PIPE, universal_newlines=True).stdout.strip()
        tipg, tipg_note = (None, "tipg rows skipped (--no-tipg)") if args.no_tipg else ensure_tipg(newest)
        nginx, nginx_note = (None, "nginx row skipped (--no-nginx)") if args.no_nginx else ensure_nginx()
        notes += [martin_note, tipg_note, nginx_note]
        services.ensure_installed(quiet=True)
        log_dir = stack.enter_context(tempfile.TemporaryDirectory(prefix="kavu-peers-"))
        say("starting PostGIS and Redis, loading the %s dataset" % args.size)
        pg = stack.enter_context(services.PostgresServer(settings={"max_connections": "400"}))
        redis = stack.enter_context(services.RedisServer())
        for s in (pg, redis):
            cores.pin_tree(s.pid, cores.services)
        counts = sample_data.load(pg.dsn, args.size)
        pg.psql(function_source_sql(sql_by_zoom))
        sql_file = os.path.join(log_dir, "tile_sql.json")
        with open(sql_file, "w") as f:
            json.dump({str(z): {"sql": positional_sql(text), "ttl": ttl} for z, (text, ttl) in sql_by_zoom.items()}, f)
        zooms = sorted(set([HIT_ZOOM] + args.miss_zooms))
        tiles = choose_tiles(pg.dsn, args.size, zooms, sql_by_zoom, args.tiles)
        say("tiles: " + ", ".join("z%d %d" % (z, len(tiles[z])) for z in zooms))
        e = Env(args, cores, log_dir, pg, redis, sql_file)
        bench = Bench(args, Load(loadgen, cores, args.addrs, log_dir, "%s:%d" % (redis.host, redis.port)),
                      t0 + args.max_minutes * 60)
        static_root = static_tiles(stack, pg.dsn, tiles[HIT_ZOOM], sql_by_zoom) if nginx else ""
        run = Run(args, e, bench, interps, martin, tipg, tiles, nginx, static_root)
        for phase in args.phases:
            if bench.out_of_time():
                bench.problems.append("--max-minutes reached: phase %s left out" % phase)
                continue
            getattr(run, "phase_" + phase)()
        if bench.busy and not args.allow_busy_cores:
            print(busy_refusal(args, cores, bench.busy), file=sys.stderr, flush=True)
            return 3
        report = render(args, run, cores, counts, notes, time.monotonic() - t0)
        print(report, flush=True)
        if args.out:
            with open(args.out, "w") as f:
                f.write(report + "\n")
            say("wrote " + args.out)
        return 2 if bench.n429 else 0
    except (services.ServiceError, RuntimeError, subprocess.TimeoutExpired) as e:
        print("\n*** kavu peer bench: %s\n" % e, file=sys.stderr)
        return 1


def main(argv=None) -> int:
    args = parse_args(argv)
    return harness.run(lambda stack: measure(args, stack), say)


def busy_refusal(args, cores: Cores, busy: Sequence[str]) -> str:
    return ("\n*** kavu peer bench: not reported. The cores given to PostgreSQL and Redis (%s) were busy with "
            "other work beside %d of the runs, more than %.0f %% of the time just before or after them, when "
            "nothing of this benchmark runs:\n  %s\nA database and a cache that share their cores with other "
            "work slow every row by chance, and the figures would not be this stack's. Run it on a quiet "
            "machine, or give --allow-busy-cores to print them anyway (the report then lists these runs).\n"
            % (cores.spec(cores.services), len(busy), 100 * args.max_busy, "\n  ".join(busy[:20])
               + ("\n  ..." if len(busy) > 20 else "")))


def render(args, run: Run, cores: Cores, counts: Dict[str, int], notes: Sequence[str], took: float) -> str:
    b = run.bench
    head = []
    if b.n429:
        head.append("**INVALID RUN: %d answers were 429 (rate limit reached); use more --addrs.**\n" % b.n429)
    if b.busy:
        head.append("**The PostgreSQL + Redis cores were busy with other work beside %d runs "
                    "(reported with --allow-busy-cores); take these figures as rough.**\n" % len(b.busy))
    if args.seconds < 10:
        head.append("**Runs of %g s: shorter than the 10 s the figures of record are taken over.**\n" % args.seconds)
    head += [
        "## kavu beside the peer tile servers",
        "",
        "- %s dataset: %s plots, %s beacons; layer %s; %d tiles at z%d for hits"
        % (args.size, "{:,}".format(counts.get("PLOT", 0)), "{:,}".format(counts.get("BEACON", 0)), LAYER,
           len(run.tiles.get(HIT_ZOOM, [])), HIT_ZOOM),
        "- %s" % cores.describe(),
        "- load: bench/loadgen, %d loopback source addresses, %g s measured per run (%g s warm-up for hits), "
        "%d interleaved repetitions, medians" % (args.addrs, args.seconds, args.warmup, args.reps),
        "- Python servers: " + "; ".join("CPython %s, kavu from %s%s" % (i.version, i.kavu_file,
                                                                         "" if i.has_lane else " (no fast lane)")
                                         for i in run.interps)
        + "; uvicorn with uvloop + httptools, no access log unless a row says so",
        "- " + "; ".join(n.splitlines()[0] for n in notes),
        "- 429 answers: %d; run took %.0f s; load average of the machine at the start %s, at the end %s; %s"
        % (b.n429, took, run.load_at_start, harness.load_average(), time.strftime("%Y-%m-%d %H:%M")),
    ]
    for n in notes:
        if "\n" in n:
            head.append("\n```\n" + n + "\n```")
    parts = ["\n".join(head)] + run.sections
    if run.targets_met:
        parts.append("### Against the targets\n\n" + md_table(
            ["target", "measured", "wanted"], [[t, m, w_] for t, m, w_ in run.targets_met]))
    if b.problems:
        parts.append("### Problems seen\n\n" + "\n".join("- " + p for p in b.problems))
    if b.busy:
        parts.append("### Runs beside other work on the PostgreSQL + Redis cores (%s; more than %.0f %% busy)\n\n"
                     % (cores.spec(cores.services), 100 * args.max_busy) + "\n".join("- " + x for x in b.busy))
    return "\n\n".join(parts)


if __name__ == "__main__":
    sys.exit(main())
