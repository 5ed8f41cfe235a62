#!/usr/bin/env python3
"""Several app hosts behind a load balancer, a PostgreSQL replica and one
shared Redis, built on this machine in network namespaces and measured.

    sudo .venv-3.8/bin/python bench/cluster.py [--size small|large] [--site DIR]

Needs root (ip netns, a bridge); the database servers run as the service user
of dev/services.py. The topology, all on bridge kvc-br (10.213.0.0/16):

    kvc-pg       10.213.0.10   PostgreSQL 15 + PostGIS, the primary (sample data)
    kvc-replica  10.213.0.11   a hot standby of it (pg_basebackup, streaming)
    kvc-redis    10.213.0.12   Redis, shared by every app host
    kvc-app1..3  10.213.0.21.. uvicorn, 2 workers each, pinned to cores of its own,
                               tile reads on the replica, forwarded headers
                               trusted from the balancer only
    kvc-lb       10.213.0.30   HAProxy on port 80, readiness checks on /gis/ready/
    (this one)   127.0.0.1     Prometheus (Debian's), scraping each app host's
                               metrics port (every worker of a host answers for all)
    kvc-client   10.213.1.1 .. many client addresses; the load runs in a thread
                               that entered this namespace (setns)

HAProxy rather than nginx: its open-source build health-checks a backend
actively and its runtime API takes a server out and back while it runs; nginx
only marks a backend down after failed client requests.

It waits until everything answers, runs the measurements and the cross-host
checks, prints a table and tears everything down (namespaces, bridge,
processes, data directories) on the way out, also on failure or Ctrl-C. Every
load loop is bounded in count and in time. The address block is private and
lives only on the bridge this script makes.
"""

from __future__ import annotations

import argparse
import asyncio
import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from collections import Counter
from typing import Dict, List, Optional, Sequence, Tuple

import harness
import sample_data
import services
from app_server import ServerProcess
from harness import HOST_DIR, HttpConn, Stats, candidate_tiles

BRIDGE = "kvc-br"
BRIDGE_IP = "10.213.0.1"
NET = "/16"
PRIMARY = ("kvc-pg", "10.213.0.10")
REPLICA = ("kvc-replica", "10.213.0.11")
REDIS = ("kvc-redis", "10.213.0.12")
APPS = [("kvc-app%d" % (i + 1), "10.213.0.%d" % (21 + i)) for i in range(3)]
BALANCER = ("kvc-lb", "10.213.0.30")
CLIENT_NS = "kvc-client"
CLIENTS = ["10.213.%d.%d" % (1 + i // 250, 1 + i % 250) for i in range(500)]
APP_PORT = 8000
METRICS_PORT = 9464
# What the report asks Prometheus at the end, over the whole run.
PROMQL = {
    "hit ratio": 'sum by (layer) (increase(kavu_requests_total{route="xyz",cache="hit"}[1h])) / '
                 'sum by (layer) (increase(kavu_requests_total{route="xyz",cache=~"hit|miss"}[1h]))',
    "p99": 'histogram_quantile(0.99, sum by (le, layer) '
           '(increase(kavu_request_duration_seconds_bucket{route="xyz"}[1h])))',
}
PG_PORT = 5432
REDIS_PORT = 6379
ADMIN_TOKEN = "cluster-admin"
WORKERS_PER_HOST = 2
PHASE_SECONDS = 5.0          # each load phase stops after this long ...
PHASE_REQUESTS = 200000      # ... or after this many requests
CONCURRENCY = 64
CLONE_NEWNET = 0x40000000


def say(msg: str) -> None:
    print("[cluster] " + msg, file=sys.stderr, flush=True)


def run(*argv: str, check: bool = True, quiet: bool = False) -> subprocess.CompletedProcess:
    r = subprocess.run(list(argv), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if check and r.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(argv), r.returncode, r.stdout.strip()))
    return r


def in_ns(ns: str, *argv: str) -> List[str]:
    return ["ip", "netns", "exec", ns] + list(argv)


def as_service_user(argv: Sequence[str]) -> List[str]:
    return ["runuser", "-u", services.SERVICE_USER, "--"] + list(argv)


# ---------------------------------------------------------------------------
# The network


class Network(object):
    """The bridge and one namespace per server, torn down in reverse."""

    def __init__(self):
        self.namespaces = []  # type: List[str]
        self.bridge = False

    def build(self) -> None:
        self.teardown_leftovers()
        run("ip", "link", "add", BRIDGE, "type", "bridge")
        self.bridge = True
        run("ip", "addr", "add", BRIDGE_IP + NET, "dev", BRIDGE)
        run("ip", "link", "set", BRIDGE, "up")
        for ns, ip in [PRIMARY, REPLICA, REDIS] + APPS + [BALANCER]:
            self.add(ns, [ip])
        self.add(CLIENT_NS, CLIENTS)

    def add(self, ns: str, addresses: Sequence[str]) -> None:
        run("ip", "netns", "add", ns)
        self.namespaces.append(ns)
        outer, inner = ns + "-o", "eth0"
        run("ip", "link", "add", outer, "type", "veth", "peer", "name", inner, "netns", ns)
        run("ip", "link", "set", outer, "master", BRIDGE, "up")
        run(*in_ns(ns, "ip", "link", "set", "lo", "up"))
        batch = "".join("addr add %s%s dev %s\n" % (a, NET, inner) for a in addresses)
        subprocess.run(in_ns(ns, "ip", "-batch", "-"), input=batch, text=True, check=True)
        run(*in_ns(ns, "ip", "link", "set", inner, "up"))

    @staticmethod
    def teardown_leftovers() -> None:
        listed = run("ip", "netns", "list", check=False).stdout.split()
        for ns in listed:
            if ns.startswith("kvc-"):
                run("ip", "netns", "del", ns, check=False)
        run("ip", "link", "del", BRIDGE, check=False)

    def teardown(self) -> None:
        for ns in reversed(self.namespaces):
            run("ip", "netns", "del", ns, check=False)
        self.namespaces = []
        if self.bridge:
            run("ip", "link", "del", BRIDGE, check=False)
            self.bridge = False


_libc = ctypes.CDLL("libc.so.6", use_errno=True)


def enter_namespace(ns: str) -> None:
    """Move the calling thread (only) into a network namespace."""
    fd = os.open("/run/netns/" + ns, os.O_RDONLY)
    try:
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns " + ns)
    finally:
        os.close(fd)


# ---------------------------------------------------------------------------
# The servers


class Proc(ServerProcess):
    """A server in a namespace, reached from here across the bridge."""

    def __init__(self, name: str, argv: Sequence[str], env: Dict[str, str], log_dir: str,
                 address: str, port: int):
        super(Proc, self).__init__(name, argv, env, log_dir, port=port)
        self.host = address


class Cluster(object):
    def __init__(self, args, work: str):
        self.args = args
        self.work = work
        self.account = services._service_account()
        self.procs = []  # type: List[Proc]
        self.apps = {}  # type: Dict[str, Proc]
        self.lb = None  # type: Optional[Proc]
        self.redis = None  # type: Optional[Proc]
        self.cores = sorted(os.sched_getaffinity(0))
        self.prometheus = None  # type: Optional[Proc]

    def spawn(self, name: str, ns: str, argv: Sequence[str], address: str, port: int,
              env: Optional[Dict[str, str]] = None, timeout: float = 90.0) -> Proc:
        p = Proc(name, in_ns(ns, *argv), env or services._child_env(), self.work, address, port)
        p.start()
        self.procs.append(p)
        return p.wait_ready(timeout)

    def stop_all(self) -> None:
        for p in reversed(self.procs):
            p.stop()
        self.procs = []

    # -- PostgreSQL

    def pg_dir(self, name: str) -> str:
        d = os.path.join(self.work, name)
        os.makedirs(d, exist_ok=True)
        os.chown(d, *self.account)
        os.chmod(d, 0o700)
        return d

    def postgres(self, name: str, ns: str, ip: str, data: str, extra: Sequence[str] = ()) -> Proc:
        argv = as_service_user([services._pg_tool("postgres"), "-D", data, "-p", str(PG_PORT),
                                "-k", os.path.dirname(data), "-c", "listen_addresses=" + ip,
                                "-c", "max_connections=300", "-c", "shared_buffers=256MB",
                                "-c", "fsync=off"] + list(extra))
        return self.spawn(name, ns, argv, ip, PG_PORT, timeout=60.0)

    def start_databases(self) -> None:
        d = self.pg_dir("primary")
        data = os.path.join(d, "data")
        run(*as_service_user([services._pg_tool("initdb"), "-D", data, "-U", "kavu", "--auth=trust",
                              "-E", "UTF8", "--locale=C", "--no-sync"]))
        with open(os.path.join(data, "pg_hba.conf"), "a") as f:
            f.write("host all all 10.213.0.0/16 trust\nhost replication all 10.213.0.0/16 trust\n")
        self.postgres("postgres-primary", PRIMARY[0], PRIMARY[1], data, ["-c", "wal_level=replica"])
        self.psql(PRIMARY[1], "CREATE DATABASE kavu", database="postgres")
        say("loading the %s sample cadastre into the primary" % self.args.size)
        sample_data.load(self.dsn(PRIMARY[1]), self.args.size, quiet=self.args.size == "small")
        self.psql(PRIMARY[1], "CHECKPOINT")
        r = self.pg_dir("replica")
        rdata = os.path.join(r, "data")
        run(*in_ns(REPLICA[0], *as_service_user([services._pg_tool("pg_basebackup"), "-h", PRIMARY[1],
                                                 "-p", str(PG_PORT), "-U", "kavu", "-D", rdata,
                                                 "-R", "-X", "stream", "-c", "fast"])))
        self.postgres("postgres-replica", REPLICA[0], REPLICA[1], rdata, ["-c", "hot_standby=on"])
        deadline = time.monotonic() + 60
        while self.psql(REPLICA[1], "SELECT pg_is_in_recovery()", check=False) != "t":
            if time.monotonic() > deadline:
                raise RuntimeError("the replica did not come up in recovery")
            time.sleep(0.2)

    @staticmethod
    def dsn(ip: str, database: str = "kavu") -> str:
        return "postgresql://kavu@%s:%d/%s" % (ip, PG_PORT, database)

    def psql(self, ip: str, sql: str, check: bool = True, database: str = "kavu") -> str:
        r = run(services._pg_tool("psql"), "-X", "-qAt", "-v", "ON_ERROR_STOP=1", "-d", self.dsn(ip, database),
                "-c", sql, check=check)
        return r.stdout.strip()

    # -- Redis and the app hosts

    def start_redis(self) -> None:
        argv = as_service_user([services.redis_server_binary(), "--bind", REDIS[1], "--port", str(REDIS_PORT),
                                "--save", "", "--appendonly", "no", "--protected-mode", "no",
                                "--maxclients", "10000"])
        self.redis = self.spawn("redis", REDIS[0], argv, REDIS[1], REDIS_PORT, timeout=30.0)

    def host_cores(self, i: int) -> str:
        """Two cores per app host, after the ones left to the balancer and the client."""
        per = WORKERS_PER_HOST
        pool = self.cores[4:] if len(self.cores) >= 4 + per * len(APPS) else self.cores
        chosen = [pool[(i * per + k) % len(pool)] for k in range(per)]
        return ",".join(str(c) for c in chosen)

    def start_app(self, i: int, db_ip: str) -> Proc:
        ns, ip = APPS[i]
        env = services._child_env()
        env.update({"PYTHONPATH": os.pathsep.join(p for p in (HOST_DIR, self.args.site) if p),
                    "DATABASE_URL": "postgresql+asyncpg://kavu@%s:%d/kavu" % (db_ip, PG_PORT),
                    "REDIS_HOST": REDIS[1], "REDIS_PORT": str(REDIS_PORT), "REDIS_DB": "0",
                    "TILE_ADMIN_TOKEN": ADMIN_TOKEN,
                    # kept across restarts of the host: its exited workers' counts stay in the sum
                    "KAVU_METRICS_DIR": os.path.join(self.work, "metrics-%s" % ns),
                    "KAVU_METRICS_HOST": ip, "KAVU_METRICS_PORT": str(METRICS_PORT),
                    # every worker of every host shares the one server: each pool takes its share
                    "KAVU_WORKERS": str(len(APPS) * WORKERS_PER_HOST),
                    # every worker runs the change consumer; one of them consumes the primary's
                    # queue, waiting for the replica the tiles are read from
                    "KAVU_CHANGE_CONSUMER": "1", "KAVU_FEED_POLL_INTERVAL": "1", "KAVU_FEED_LOCK_RETRY": "1",
                    "KAVU_FEED_DATABASE_URL": self.dsn(PRIMARY[1], "kavu"),
                    "KAVU_FEED_REPLICAS": self.dsn(db_ip, "kavu") if db_ip != PRIMARY[1] else ""})
        argv = ["taskset", "-c", self.host_cores(i), sys.executable, "-m", "uvicorn", "app:app",
                "--host", ip, "--port", str(APP_PORT), "--workers", str(WORKERS_PER_HOST),
                "--no-access-log", "--log-level", "warning", "--timeout-keep-alive", "120",
                "--proxy-headers", "--forwarded-allow-ips", BALANCER[1]]
        p = self.spawn("app%d" % (i + 1), ns, argv, ip, APP_PORT, env=env)
        self.apps[ns] = p
        return p

    def stop_app(self, ns: str) -> None:
        p = self.apps.pop(ns)
        p.stop()
        self.procs.remove(p)

    def start_apps(self, db_ip: str) -> None:
        for ns in list(self.apps):
            self.stop_app(ns)
        for i in range(len(APPS)):
            self.start_app(i, db_ip)

    # -- Prometheus

    def start_prometheus(self) -> Optional[Proc]:
        binary = shutil.which("prometheus")
        if binary is None:
            return None
        config = os.path.join(self.work, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: kavu\n"
                    "    static_configs:\n      - targets: [%s]\n"
                    % ", ".join("'%s:%d'" % (ip, METRICS_PORT) for _, ip in APPS))
        port = services.free_port()
        p = Proc("prometheus", [binary, "--config.file=" + config,
                                "--storage.tsdb.path=" + os.path.join(self.work, "prometheus"),
                                "--web.listen-address=127.0.0.1:%d" % port], services._child_env(), self.work,
                 "127.0.0.1", port)
        p.start()
        self.procs.append(p)
        self.prometheus = p.wait_ready(60)
        return p

    def promql(self, query: str) -> List[Dict]:
        import urllib.parse
        import urllib.request

        url = "http://127.0.0.1:%d/api/v1/query?%s" % (self.prometheus.port, urllib.parse.urlencode({"query": query}))
        with urllib.request.urlopen(url, timeout=10) as r:
            answer = json.loads(r.read().decode())
        if answer.get("status") != "success":
            raise RuntimeError("Prometheus refused %s: %s" % (query, answer))
        return answer["data"]["result"]

    # -- the balancer

    def haproxy_config(self, hosts: int) -> str:
        servers = "".join("    server app%d %s:%d check inter 500ms fall 2 rise 2\n" % (i + 1, APPS[i][1], APP_PORT)
                          for i in range(hosts))
        return ("global\n    maxconn 8000\n    stats socket %s/haproxy.sock mode 600 level admin\n"
                "defaults\n    mode http\n    timeout connect 2s\n    timeout client 30s\n"
                "    timeout server 30s\n    option http-keep-alive\n"
                "    retries 2\n    option redispatch 1\n    retry-on conn-failure empty-response\n"
                "frontend tiles\n    bind %s:80\n"
                "    http-request del-header X-Forwarded-For\n    option forwardfor\n"
                "    default_backend hosts\n"
                "backend hosts\n    balance roundrobin\n    option httpchk GET /gis/ready/\n"
                "    http-check expect status 200\n    http-reuse safe\n%s"
                % (self.work, BALANCER[1], servers))

    def start_balancer(self, hosts: int) -> None:
        if self.lb is not None:
            self.lb.stop()
            self.procs.remove(self.lb)
        cfg = os.path.join(self.work, "haproxy-%d.cfg" % hosts)
        with open(cfg, "w") as f:
            f.write(self.haproxy_config(hosts))
        cores = ",".join(str(c) for c in self.cores[:2])
        self.lb = self.spawn("haproxy-%d" % hosts, BALANCER[0],
                             ["taskset", "-c", cores, shutil.which("haproxy"), "-db", "-f", cfg],
                             BALANCER[1], 80, timeout=20.0)
        self.wait_servers_up(hosts)

    def haproxy(self, command: str) -> str:
        import socket
        s = socket.socket(socket.AF_UNIX)
        s.settimeout(2.0)
        s.connect(os.path.join(self.work, "haproxy.sock"))
        s.sendall((command + "\n").encode())
        out = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            out += chunk
        s.close()
        return out.decode()

    def server_states(self) -> Dict[str, str]:
        lines = self.haproxy("show stat").splitlines()
        head = lines[0].lstrip("# ").split(",")
        states = {}
        for line in lines[1:]:
            row = dict(zip(head, line.split(",")))
            if row.get("pxname") == "hosts" and row.get("svname", "").startswith("app"):
                states[row["svname"]] = row["status"]
        return states

    def wait_servers_up(self, hosts: int, timeout: float = 30.0) -> None:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            st = self.server_states()
            if len(st) == hosts and all(v.startswith("UP") for v in st.values()):
                return
            time.sleep(0.2)
        raise RuntimeError("the balancer's servers are not all up: %s" % self.server_states())

    def redis_cpu_seconds(self) -> float:
        with open("/proc/%d/stat" % self.redis_pid()) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / float(os.sysconf("SC_CLK_TCK"))

    def redis_pid(self) -> int:
        out = run("redis-cli", "-h", REDIS[1], "-p", str(REDIS_PORT), "INFO", "server").stdout
        return int(next(line.split(":")[1] for line in out.splitlines() if line.startswith("process_id:")))

    def redis_cli(self, *args: str) -> str:
        return run("redis-cli", "-h", REDIS[1], "-p", str(REDIS_PORT), *args).stdout.strip()


# ---------------------------------------------------------------------------
# Clients, in the client namespace


class Conn(HttpConn):
    """A keep-alive connection from one client address to one server."""

    def __init__(self, address: str, port: int, local_ip: str, headers: str = ""):
        super(Conn, self).__init__(port, local_ip)
        self.address = address
        self.headers = headers

    async def open(self) -> None:
        self.reader, self.writer = await asyncio.open_connection(
            self.address, self.port, local_addr=(self.local_ip, 0))

    async def request(self, method: str, path: str, extra: str = "") -> Tuple[int, Dict[str, str], bytes]:
        req = ("%s %s HTTP/1.1\r\nHost: tiles\r\nContent-Length: 0\r\n%s%s\r\n"
               % (method, path, self.headers, extra)).encode("latin-1")
        if self.writer is None:
            await self.open()
        try:
            return await self._exchange(req)
        except (ConnectionError, asyncio.IncompleteReadError, asyncio.TimeoutError):
            self.close()
            raise

    async def get(self, path: str) -> Tuple[int, Dict[str, str], bytes]:
        return await self.request("GET", path)


class Client(object):
    """An asyncio loop in a thread that lives in the client namespace."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()

        def main():
            enter_namespace(CLIENT_NS)
            asyncio.set_event_loop(self.loop)
            ready.set()
            self.loop.run_forever()

        self.thread = threading.Thread(target=main, daemon=True)
        self.thread.start()
        ready.wait(5)

    def run(self, coro, timeout: float = 120.0):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def close(self) -> None:
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)


def lb_conn(client_ip: str, headers: str = "") -> Conn:
    return Conn(BALANCER[1], 80, client_ip, headers)


def host_conn(i: int, client_ip: str = CLIENTS[0]) -> Conn:
    return Conn(APPS[i][1], APP_PORT, client_ip)


async def load(paths: Sequence[str], seconds: float = PHASE_SECONDS, requests: int = PHASE_REQUESTS,
               concurrency: int = CONCURRENCY, clients: Sequence[str] = CLIENTS) -> Stats:
    """Round-robin GETs through the balancer, bounded by count and time."""
    conns = [lb_conn(a) for a in clients]
    statuses = Counter()  # type: Counter
    latencies = []  # type: List[float]
    state = {"next": 0}
    t0 = time.monotonic()
    stop_at = t0 + seconds

    async def worker(k: int):
        own = conns[k::concurrency] or [conns[k % len(conns)]]  # no connection is shared
        turn = 0
        while time.monotonic() < stop_at and state["next"] < requests:
            n = state["next"]
            state["next"] += 1
            c = own[turn % len(own)]
            turn += 1
            s = time.monotonic()
            try:
                status, _, _ = await asyncio.wait_for(c.get(paths[n % len(paths)]), 10.0)
                statuses[status] += 1
                latencies.append(time.monotonic() - s)
            except (ConnectionError, OSError, asyncio.IncompleteReadError, asyncio.TimeoutError):
                statuses["failed"] += 1
                c.close()

    tasks = [asyncio.ensure_future(worker(k)) for k in range(concurrency)]
    await asyncio.gather(*tasks)
    wall = time.monotonic() - t0
    for c in conns:
        c.close()
    return Stats(latencies, wall, concurrency, statuses)


LOAD_PROCESSES = 4  # the client's load runs in this many processes (one asyncio loop each)


def client_cores(cores: Sequence[int]) -> str:
    pool = cores[10:] if len(cores) >= 12 else cores[-2:]
    return ",".join(str(c) for c in pool)


def spread_load(cores: Sequence[int], paths: Sequence[str], seconds: float = PHASE_SECONDS,
                requests: int = PHASE_REQUESTS, during=None) -> Stats:
    """load() in several processes in the client namespace, each with its own share
    of the client addresses; `during` runs here while they do."""
    share = len(CLIENTS) // LOAD_PROCESSES
    procs = []
    for k in range(LOAD_PROCESSES):
        job = {"paths": list(paths), "seconds": seconds, "requests": requests // LOAD_PROCESSES,
               "concurrency": CONCURRENCY // LOAD_PROCESSES, "clients": CLIENTS[k * share:(k + 1) * share]}
        p = subprocess.Popen(in_ns(CLIENT_NS, "taskset", "-c", client_cores(cores), sys.executable,
                                   os.path.abspath(__file__), "--load-job"),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        p.stdin.write(json.dumps(job))
        p.stdin.close()
        procs.append(p)
    if during is not None:
        during()
    latencies, statuses, wall = [], Counter(), 0.0  # type: List[float], Counter, float
    for p in procs:
        out = json.loads(p.stdout.read())
        p.wait(timeout=seconds + 60)
        latencies += out["latencies"]
        statuses.update({(int(k) if k.isdigit() else k): v for k, v in out["statuses"].items()})
        wall = max(wall, out["wall"])
    return Stats(latencies, wall, CONCURRENCY, statuses)


def load_job() -> int:
    """One process of spread_load(): the job on stdin, the figures on stdout."""
    job = json.loads(sys.stdin.read())
    st = asyncio.get_event_loop().run_until_complete(
        load(job["paths"], job["seconds"], job["requests"], job["concurrency"], job["clients"]))
    json.dump({"latencies": st.latencies, "statuses": {str(k): v for k, v in st.statuses.items()},
               "wall": st.wall}, sys.stdout)
    return 0


def tile_path(t: Tuple[int, int, int], layer: str = "plots") -> str:
    return "/gis/%s/%d/%d/%d.pbf" % ((layer,) + tuple(t))


# ---------------------------------------------------------------------------
# Measurements and cross-host checks


def ms(seconds: float) -> str:
    return "%.1f ms" % (seconds * 1000.0)


class Report(object):
    def __init__(self):
        self.rows = []  # type: List[Tuple[str, str]]

    def add(self, what: str, value: str) -> None:
        say("%s: %s" % (what, value))
        self.rows.append((what, value))

    def print(self, facts: str) -> None:
        width = max(len(w) for w, _ in self.rows)
        print(facts)
        for what, value in self.rows:
            print("| %-*s | %s |" % (width, what, value))


def prometheus_figures(cl: Cluster, report: Report) -> None:
    """Hit ratio and p99 per layer over the run, as Prometheus has them from the hosts' metrics."""
    if cl.prometheus is None:
        report.add("Prometheus", "not installed: no figures (apt-get install prometheus)")
        return
    time.sleep(2.5)  # the last load's counts scraped
    for what, query in PROMQL.items():
        values = {r["metric"].get("layer", "?"): float(r["value"][1]) for r in cl.promql(query)}
        shown = ", ".join("%s %s" % (layer, ("%.3f" % v) if what == "hit ratio" else ms(v))
                          for layer, v in sorted(values.items()) if v == v)
        report.add("Prometheus: %s per layer (XYZ)" % what, shown or "no series")


def measure_hits(cl: Cluster, client: Client, report: Report, tiles: List[str]) -> None:
    cl.start_balancer(3)
    spread_load(cl.cores, tiles, seconds=2.0)  # warm: every tile cached
    figures = {}
    for hosts in (1, 2, 3):
        cl.start_balancer(hosts)
        cpu0, t0 = cl.redis_cpu_seconds(), time.monotonic()
        st = spread_load(cl.cores, tiles)
        redis_share = (cl.redis_cpu_seconds() - cpu0) / (time.monotonic() - t0)
        figures[hosts] = st.rps
        report.add("hits, %d host(s)" % hosts, "%.0f req/s, p50 %s, p99 %s, statuses %s, Redis CPU %.0f %%"
                   % (st.rps, ms(st.pct(50)), ms(st.pct(99)), dict(st.statuses), 100 * redis_share))
        if hosts == 3 and redis_share > 0:
            report.add("Redis saturates at", "about %.0f hosts (one core, %.0f %% of it per host at this load)"
                       % (3 / redis_share, 100 * redis_share / 3))
    report.add("hits, 3 hosts / 1 host", "%.2fx" % (figures[3] / figures[1] if figures[1] else float("nan")))


def measure_misses(cl: Cluster, client: Client, report: Report) -> None:
    for db_name, db_ip in (("primary", PRIMARY[1]), ("replica", REPLICA[1])):
        cl.start_apps(db_ip)
        cl.start_balancer(3)
        for z in (14, 16):
            tiles = [tile_path(t) for t in candidate_tiles(cl.args.size, z, 4000)]
            cl.redis_cli("FLUSHALL")
            st = client.run(load(tiles, requests=len(tiles), seconds=PHASE_SECONDS))
            report.add("misses z%d, reads on the %s" % (z, db_name), "%.0f req/s, p99 %s, statuses %s"
                       % (st.rps, ms(st.pct(99)), dict(st.statuses)))
    cl.start_apps(REPLICA[1])


async def rate_limit_check(report: Report, path: str) -> None:
    me = CLIENTS[7]
    c = lb_conn(me)
    codes = []
    t0 = time.monotonic()
    for _ in range(41):
        codes.append((await c.get(path))[0])
    spent = time.monotonic() - t0
    await asyncio.sleep(1.1)
    after = (await c.get(path))[0]
    c.close()
    report.add("41 requests in %.2f s from one client" % spent,
               "%d answered 429 (first at #%s), after the window: %d"
               % (codes.count(429), codes.index(429) + 1 if 429 in codes else "-", after))
    # A forged X-Forwarded-For moves nobody into another bucket.
    forged = lb_conn(CLIENTS[8])
    codes = []
    for i in range(41):
        forged.headers = "X-Forwarded-For: 10.99.0.%d\r\n" % (i + 1)
        codes.append((await forged.get(path))[0])
    forged.close()
    report.add("41 requests, each with its own forged X-Forwarded-For", "%d answered 429" % codes.count(429))


async def invalidation_check(report: Report, path: str) -> None:
    """Cache the tile through every host, invalidate through host 1, then ask one host."""
    async def on_host(i: int, method: str = "GET", p: str = path, extra: str = ""):
        c = host_conn(i, CLIENTS[20 + i])
        try:
            return await c.request(method, p, extra)
        finally:
            c.close()

    seen = []
    for asked in range(len(APPS)):
        for i in range(len(APPS)):
            await on_host(i)
        status, _, _ = await on_host(0, "POST", "/gis/cache/invalidate/plots",
                                     "Authorization: Bearer %s\r\n" % ADMIN_TOKEN)
        _, headers, _ = await on_host(asked)
        seen.append("host %d: %s" % (asked + 1, headers.get("x-cache", "miss (no X-Cache)")))
    report.add("invalidation through host 1 (answer %d), then the tile on" % status, ", ".join(seen))


def kill_check(cl: Cluster, client: Client, report: Report, tiles: List[str]) -> None:
    victim = APPS[2][0]

    def kill_mid_load():
        time.sleep(PHASE_SECONDS / 2)
        os.killpg(cl.apps[victim].proc.pid, signal.SIGKILL)

    st = spread_load(cl.cores, tiles, during=kill_mid_load)
    states = cl.server_states()
    failed = sum(v for k, v in st.statuses.items() if k == "failed" or (isinstance(k, int) and k >= 500))
    report.add("app host 3 killed mid-load", "%d of %d requests failed (%s), balancer: %s"
               % (failed, st.count + st.statuses["failed"], dict(st.statuses), states))
    cl.stop_app(victim)
    cl.start_app(2, REPLICA[1])
    cl.wait_servers_up(3)


def redis_restart_check(cl: Cluster, client: Client, report: Report, tiles: List[str]) -> None:
    cl.redis.stop()
    cl.procs.remove(cl.redis)
    during = client.run(load(tiles, seconds=1.0))
    cl.start_redis()
    time.sleep(1.0)
    first = client.run(load(tiles, seconds=1.0))
    after = client.run(load(tiles, seconds=2.0))
    report.add("Redis down / first s after restart / then", "%s / %s / %s, keys now %s"
               % (dict(during.statuses), dict(first.statuses), dict(after.statuses), cl.redis_cli("DBSIZE")))


def install_change_feed(cl: Cluster) -> None:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in (HOST_DIR, cl.args.site) if p))
    r = subprocess.run([sys.executable, os.path.join(harness.ROOT, "dev", "change_feed.py"), "install", "--dsn",
                        cl.dsn(PRIMARY[1], "kavu")], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True)
    if r.returncode != 0:
        raise RuntimeError("the change feed could not be installed: " + r.stdout)


def change_feed_check(cl: Cluster, client: Client, report: Report, edits: int = 60) -> None:
    """Edits on the primary, each timed from its COMMIT to the first answer of every host that
    shows it (tiles read from the replica; the consumer waits for it)."""
    rows = cl.psql(PRIMARY[1], 'SELECT "ID", ST_X(c), ST_Y(c) FROM (SELECT "ID", ST_Centroid("GEOMETRY") AS c'
                               ' FROM "GIS"."PLOT" ORDER BY random() LIMIT %d) AS s' % edits).splitlines()
    per_host = [[] for _ in APPS]  # type: List[List[float]]
    unseen = 0

    async def first_showing(i, path, needle, since):
        c = host_conn(i, CLIENTS[100 + i])
        try:
            while time.monotonic() - since < 30:
                status, _, body = await c.get(path)
                if status == 200 and needle in body:
                    return time.monotonic() - since
                await asyncio.sleep(0.01)
        finally:
            c.close()
        return None

    async def every_host(path, needle, since):
        return await asyncio.gather(*(first_showing(i, path, needle, since) for i in range(len(APPS))))

    for n, row in enumerate(rows):
        plot_id, x, y = row.split("|")
        _, tx, ty = sample_data.tile_for_3857(float(x), float(y), 16)
        path = "/gis/plots/16/%d/%d.pbf" % (tx, ty)
        value = "feed-%04d" % n
        cl.psql(PRIMARY[1], 'UPDATE "GIS"."PLOT" SET "STATUS" = \'%s\' WHERE "ID" = %s' % (value, plot_id))
        committed = time.monotonic()  # psql has returned: the commit is done
        seen = client.run(every_host(path, value.encode(), committed))
        for i, s in enumerate(seen):
            if s is None:
                unseen += 1
            else:
                per_host[i].append(s)

    def pct(v, p):
        v = sorted(v)
        return v[min(len(v) - 1, int(p / 100.0 * len(v)))] * 1000 if v else float("nan")
    report.add("change feed: COMMIT to first answer showing the edit (%d edits, replica)" % len(rows),
               "; ".join("host %d p50 %.0f ms p99 %.0f ms max %.0f ms" % (i + 1, pct(v, 50), pct(v, 99), pct(v, 100))
                         for i, v in enumerate(per_host)) + "; never shown in 30 s: %d" % unseen)


def replica_lag_check(cl: Cluster, client: Client, report: Report) -> None:
    plot_no = sample_data.known_plot_numbers(cl.args.size)[1]
    path = tile_path(sample_data.known_tile(16, "plots", cl.args.size))

    async def fetch():
        c = host_conn(0, CLIENTS[60])
        _, headers, body = await c.get(path)
        c.close()
        return headers.get("x-cache", "miss"), body

    async def invalidate():
        c = host_conn(0, CLIENTS[61])
        await c.request("POST", "/gis/cache/invalidate/plots", "Authorization: Bearer %s\r\n" % ADMIN_TOKEN)
        c.close()

    before = client.run(fetch())[1]
    cl.psql(REPLICA[1], "SELECT pg_wal_replay_pause()")
    try:
        cl.psql(PRIMARY[1], "UPDATE \"GIS\".\"PLOT\" SET \"STATUS\" = 'edited by cluster.py' "
                            "WHERE \"PLOT_NO\" = '%s'" % plot_no.replace("'", "''"))
        client.run(invalidate())
        lagged = client.run(fetch())
    finally:
        cl.psql(REPLICA[1], "SELECT pg_wal_replay_resume()")
    target = cl.psql(PRIMARY[1], "SELECT pg_current_wal_lsn()")
    deadline = time.monotonic() + 30
    while cl.psql(REPLICA[1], "SELECT pg_last_wal_replay_lsn() >= '%s'" % target) != "t":
        if time.monotonic() > deadline:
            raise RuntimeError("the replica did not catch up")
        time.sleep(0.1)
    replayed = client.run(fetch())
    client.run(invalidate())
    fresh = client.run(fetch())
    report.add("edit on the primary, invalidated while the replica lags",
               "tile right after: %s (%s the old bytes); after replay: %s, %s; after a second invalidation: %s"
               % (lagged[0], "same as" if lagged[1] == before else "differs from",
                  replayed[0], "still stale" if replayed[1] == before != fresh[1] else "fresh",
                  "fresh" if fresh[1] != before else "unchanged"))


# ---------------------------------------------------------------------------


def facts(cl: Cluster) -> str:
    kernel = run("sysctl", "-n", "net.core.netdev_max_backlog", check=False).stdout.strip()
    return ("cores: %d usable (%s); app hosts pinned to %s; balancer on %s; clients on %s; netdev_max_backlog %s; "
            "sample %s; %d client addresses, %d concurrent requests, phases of %.0f s"
            % (len(cl.cores), ",".join(map(str, cl.cores)),
               " | ".join(cl.host_cores(i) for i in range(len(APPS))),
               ",".join(map(str, cl.cores[:2])), client_cores(cl.cores), kernel, cl.args.size,
               len(CLIENTS), CONCURRENCY,
               PHASE_SECONDS))


def main(argv: Optional[Sequence[str]] = None) -> int:
    ap = harness.arguments(__doc__, size="small")
    ap.add_argument("--site", default=os.environ.get("KAVU_SITE", ""),
                    help="directory holding an installed kavu (e.g. a development build's site)")
    ap.add_argument("--load-job", action="store_true", help=argparse.SUPPRESS)
    args = harness.parse(ap, argv)
    if args.load_job:
        return load_job()
    if os.geteuid() != 0:
        sys.exit("cluster.py needs root (network namespaces); run it with sudo")
    services.ensure_installed()
    if not shutil.which("haproxy"):
        say("installing haproxy")
        run("apt-get", "install", "-y", "-q", "haproxy")
    if not shutil.which("prometheus"):
        say("installing prometheus")
        run("apt-get", "install", "-y", "-q", "--no-install-recommends", "prometheus", check=False)
    return harness.run(lambda stack: measure(args, stack), say, done="torn down")


def measure(args, stack) -> int:
    """Builds the cluster, measures and checks it; `stack` tears it down in reverse."""
    net = Network()
    work = tempfile.mkdtemp(prefix="kavu-cluster-")
    os.chmod(work, 0o755)
    stack.callback(shutil.rmtree, work, ignore_errors=True)
    stack.callback(net.teardown)
    cl = Cluster(args, work)
    stack.callback(cl.stop_all)
    report = Report()
    say("building the network")
    net.build()
    cl.start_redis()
    cl.start_databases()
    install_change_feed(cl)
    cl.start_apps(REPLICA[1])
    cl.start_prometheus()
    client = Client()
    stack.callback(client.close)
    z = 16
    hits = [tile_path(t) for t in candidate_tiles(args.size, z, 200)]
    measure_hits(cl, client, report, hits)
    time.sleep(1.1)  # every client's rate-limit window ends
    one = tile_path(sample_data.known_tile(16, "plots", args.size))
    client.run(rate_limit_check(report, one))
    client.run(invalidation_check(report, one))
    time.sleep(1.1)  # the rate-limit check's clients are served again
    kill_check(cl, client, report, hits)
    redis_restart_check(cl, client, report, hits)
    replica_lag_check(cl, client, report)
    change_feed_check(cl, client, report)
    measure_misses(cl, client, report)
    prometheus_figures(cl, report)
    report.print(facts(cl))
    return 0


if __name__ == "__main__":
    sys.exit(main())
