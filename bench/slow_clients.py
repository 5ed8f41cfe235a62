#!/usr/bin/env python3
"""Slow clients against one uvicorn worker: its memory and descriptors, stock and bounded.

    PYTHONPATH=$(scripts/dev_build.sh 3.8 slow tile_gate) .venv-3.8/bin/python bench/slow_clients.py
    ... --readers 50 --read-seconds 45 --heads 500 --head-seconds 15 --server-cores 2 --client-core 3

Starts a throwaway PostGIS with the small sample cadastre and a Redis, and
serves host/app.py with one uvicorn worker (uvloop, httptools, gzip as the
main job) in each configuration, one after the other (--order):

    stock    uvicorn's own HTTP protocol: the main job's settings before the
             slow-client bounds
    bounded  scripts/serve.sh's settings now: host/uvicorn_cli.py with
             host/http_protocol.py's protocol (KAVU_HEADER_TIMEOUT, KAVU_SEND_TIMEOUT,
             reading paused while pipelined requests wait, at most 32 of them)
    stock+malloc  (only when --order names it) the stock protocol with glibc's
             allocator told to give memory back (MALLOC_ARENA_MAX=2,
             MALLOC_MMAP_THRESHOLD_, MALLOC_TRIM_THRESHOLD_)

and prints, for each:

  - slow readers: the worker's resident memory (VmRSS) after a warm-up
    ("before"), while --readers connections each send --pipeline requests
    back to back (a cached z16 tile, --answer) as fast as the server takes
    them and read the answers at one byte a second ("during", at 10 s and at
    --read-seconds), and --settle seconds after they closed ("after");
  - slow heads: --heads connections sending a request head at one byte a
    second; after --head-seconds, the worker's open descriptors and how many
    of those connections the server has closed.

Bounded in time: each phase stops by itself; every server is stopped at the end.
"""

import os
import resource
import socket
import sys
import tempfile
import time
import urllib.request

import harness
import sample_data
from app_server import ServerProcess
from harness import say

SIZE = "small"
# glibc's allocator told to give freed memory back (fewer arenas, big blocks mapped on their
# own, trimming early): tried beside the stock protocol; it gives back nothing here.
MALLOC_ENV = {"MALLOC_ARENA_MAX": "2", "MALLOC_MMAP_THRESHOLD_": "131072",
              "MALLOC_TRIM_THRESHOLD_": "131072"}


def configurations(args):
    stock = {"cli": ["-m", "uvicorn"], "flags": ["--http", "httptools"], "env": {}}
    bounded = {"cli": [os.path.join(harness.HOST_DIR, "uvicorn_cli.py")], "flags": ["--http", "httptools"],
               "env": {"KAVU_HEADER_TIMEOUT": str(args.header_timeout),
                       "KAVU_SEND_TIMEOUT": str(args.send_timeout)}}
    # uvicorn's own protocol with the allocator settings alone: what they give back by themselves
    stock_malloc = dict(stock, env=dict(MALLOC_ENV))
    return {"stock": stock, "bounded": bounded, "stock+malloc": stock_malloc}


def worker_figures(pid):
    with open("/proc/%d/status" % pid) as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return rss / 1024.0, len(os.listdir("/proc/%d/fd" % pid))


def answer_path(kind):
    if kind == "tile":
        return "/gis/plots/%d/%d/%d.pbf" % sample_data.known_tile(16, "plots", SIZE)
    if kind == "plan":
        return "/plans/1001"  # the first plot of the sample
    e = sample_data.extent_lonlat(SIZE)
    return "/gis/beacons/bbox/?minx=%r&miny=%r&maxx=%r&maxy=%r" % (e[0] - 0.001, e[1] - 0.001,
                                                                   e[2] + 0.001, e[3] + 0.001)


def get(port, path, gzip=False):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path),
                                 headers={"Accept-Encoding": "gzip"} if gzip else {})
    with urllib.request.urlopen(req, timeout=60) as r:
        return r.status, len(r.read())


def request_bytes(port, path):
    return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (path, port)).encode("ascii")


def open_socket(port, rcvbuf=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)  # before connect: a small window
    s.connect(("127.0.0.1", port))
    s.setblocking(False)
    return s


def closed_by_server(s):
    try:
        return s.recv(1) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def slow_readers(port, pid, path, args):
    """Readers that send --pipeline requests back to back and read one byte a second."""
    figures = {"before": worker_figures(pid)[0]}
    stream = request_bytes(port, path) * args.pipeline
    readers = [[open_socket(port, rcvbuf=4096), 0] for _ in range(args.readers)]  # [socket, bytes sent]
    started = time.monotonic()
    cut = sent_total = 0
    marks = sorted({10.0, float(args.read_seconds)})
    while marks:
        for reader in list(readers):
            s, sent = reader
            try:
                if sent < len(stream):
                    reader[1] += s.send(stream[sent:sent + 65536])
            except BlockingIOError:
                pass
            except OSError:
                pass
            try:
                if s.recv(1) == b"":
                    raise ConnectionResetError()
            except BlockingIOError:
                pass
            except OSError:
                readers.remove(reader)
                sent_total += reader[1]
                s.close()
                cut += 1
        time.sleep(1.0)
        if time.monotonic() - started >= marks[0]:
            figures["during %.0f s" % marks.pop(0)] = worker_figures(pid)[0]
    figures["requests sent"] = (sent_total + sum(r[1] for r in readers)) // len(request_bytes(port, path))
    for s, _ in readers:
        s.close()
    time.sleep(args.settle)
    figures["after"] = worker_figures(pid)[0]
    figures["cut off by the server"] = cut
    return figures


def slow_heads(port, pid, args):
    head = b"GET /gis/layers/ HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow\r\n" + b"X-Pad: " + b"a" * 200
    before = worker_figures(pid)[1]
    socks = [open_socket(port) for _ in range(args.heads)]
    started = time.monotonic()
    sent = 0
    while time.monotonic() - started < args.head_seconds:
        for s in socks:
            try:
                s.send(head[sent:sent + 1])
            except OSError:
                pass
        sent = min(sent + 1, len(head) - 1)
        time.sleep(1.0)
    fds = worker_figures(pid)[1]
    closed = sum(1 for s in socks if closed_by_server(s))
    for s in socks:
        s.close()
    return {"descriptors before": before, "descriptors after %d s" % args.head_seconds: fds,
            "closed by the server": closed}


def run_one(name, config, env, port_path, log_dir, args, stack):
    env = dict(env, **config["env"])
    argv = [sys.executable] + config["cli"] + ["app:app", "--app-dir", harness.HOST_DIR,
            "--host", "127.0.0.1", "--port", "{PORT}", "--loop", "uvloop", "--no-access-log",
            "--log-level", "warning", "--no-proxy-headers"] + config["flags"]
    prefix = ["taskset", "-c", args.server_cores] if args.server_cores else []
    server = ServerProcess("uvicorn-" + name, argv, env, log_dir, prefix=prefix)
    stack.callback(server.stop)
    server.start()
    server.wait_ready()
    pid = server.proc.pid
    status, size = get(server.port, port_path)
    for _ in range(args.warmup):
        time.sleep(0.03)  # below the rate limit of one address
        get(server.port, port_path)
    say("%s: answer %d, %d bytes; %d warm-up requests" % (name, status, size, args.warmup))
    readers = slow_readers(server.port, pid, port_path, args)
    heads = slow_heads(server.port, pid, args)
    alive = server.proc.poll() is None
    server.stop()
    return readers, heads, size, alive


def run(args, stack):
    if args.client_core:
        os.sched_setaffinity(0, {int(c) for c in args.client_core.split(",")})
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    configs = configurations(args)
    results = {}
    log_dir = stack.enter_context(tempfile.TemporaryDirectory(prefix="kavu-slow-"))
    redis, pg, _ = harness.start_services(stack, SIZE)
    env = harness.app_env(pg.env(), redis.env(), GZIP_LEVEL="6")
    for name in args.order.split(","):
        results[name] = run_one(name, configs[name], env, answer_path(args.answer), log_dir, args, stack)
    print()
    print("| figure | " + " | ".join(results) + " |")
    print("|---|" + "---|" * len(results))
    rows = list(next(iter(results.values()))[0]) + list(next(iter(results.values()))[1])
    for row in rows:
        cells = []
        for name in results:
            readers, heads, _, _ = results[name]
            value = readers.get(row, heads.get(row))
            cells.append("%.0f MB" % value if isinstance(value, float) else str(value))
        label = ("worker RSS, %d slow readers, %s" % (args.readers, row)) if row in readers else \
            ("%d slow heads: %s" % (args.heads, row))
        print("| %s | %s |" % (label, " | ".join(cells)))
    for name, (_, _, size, alive) in results.items():
        print("%s: an answer of %d bytes per reader; worker %s" % (name, size, "alive" if alive else "DIED"))
    print("cores: worker %s, clients %s; load average %s" % (args.server_cores or "any", args.client_core or "any",
                                                             harness.load_average()))
    return 0


def main(argv=None):
    ap = harness.arguments(__doc__)
    ap.add_argument("--readers", type=int, default=50)
    ap.add_argument("--read-seconds", type=int, default=45, help="how long the readers read (> the send time-out)")
    ap.add_argument("--heads", type=int, default=500)
    ap.add_argument("--head-seconds", type=int, default=15, help="when the descriptors are counted")
    ap.add_argument("--warmup", type=int, default=50)
    ap.add_argument("--settle", type=float, default=15.0, help="seconds from the readers' close to 'after'")
    ap.add_argument("--header-timeout", type=float, default=10.0)
    ap.add_argument("--send-timeout", type=float, default=30.0)
    ap.add_argument("--order", default="stock,bounded")
    ap.add_argument("--answer", choices=["tile", "plan", "bbox"], default="tile",
                    help="what each slow reader asks for: a plots tile at z16 (a cache hit, then 429 "
                         "past the rate limit), a survey plan (the largest answer of the sample, about "
                         "200 kB) or the bounding-box tile of all beacons (about 80 kB)")
    ap.add_argument("--pipeline", type=int, default=5000,
                    help="requests each slow reader sends back to back (as fast as the server reads them)")
    ap.add_argument("--server-cores", default="", metavar="LIST", help="taskset cores of the worker, e.g. 2")
    ap.add_argument("--client-core", default="", help="taskset core of this script's clients")
    args = harness.parse(ap, argv)
    harness.check_kavu()
    return harness.run(lambda stack: run(args, stack), say)


if __name__ == "__main__":
    sys.exit(main())
