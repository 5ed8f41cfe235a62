"""The raw HTTP lane end to end: the main job with KAVU_RAW_LANE=1 against the same server
with KAVU_RAW_LANE=0, over plain sockets.

Both servers run as the main job does (host/uvicorn_cli.py on httptools and uvloop, the
access log on, proxy headers off, bench_peers.MAIN_JOB_ENV: gzip, tiles compressed in gzip and
brotli, metrics on) from the session's PostGIS and Redis, with the time-outs shortened through
their settings (KAVU_HEADER_TIMEOUT, --timeout-keep-alive). The same bytes go to both from the
same client addresses, and what comes back must be the same bytes: status line, header names
in their case and order, values and bodies, but for the Date header's value; the access-log
lines the same text but for the client's port. The raw lane answers a tile hit on a kept-alive
HTTP/1.1 connection without uvicorn's protocol and hands everything else to it, so the cases
mix the two: hits in every coding, revalidations, CORS, misses, refusals, other paths, HEAD,
preflights, HTTP/1.0, odd heads, bodies, pipelined and dribbled heads, idle and half-sent
connections, the rate limit, a pair behind a balancer (proxy headers believed), two workers
under load, and a graceful shutdown with answers in flight.

With --log-level debug the server logs "raw lane: connection closed: N answered, M handed on"
when a connection the lane served closes: where that line comes, the tests also check that
the raw path answered what it should; in a build without the lane it never comes, and those
checks are skipped with that reason.

The servers start once for the module. The last test shuts the pair down.
"""

import asyncio
import functools
import itertools
import os
import re
import signal
import sys
import tempfile
import threading
import time

import pytest

import sample_data
import services
from app_server import ServerProcess
from python_child import child_environment
from raw_http import RawConnection, comparable, header_of, request, split_answer, status_of

pytest.importorskip("kavu.tile_gate")
pytest.importorskip("httptools")
pytest.importorskip("uvloop")

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HOST_DIR = os.path.join(ROOT, "host")
BENCH_DIR = os.path.join(ROOT, "bench")
if BENCH_DIR not in sys.path:
    sys.path.insert(0, BENCH_DIR)
from bench_peers import MAIN_JOB_ENV  # noqa: E402  (the main job's environment, said once)

HEADER_TIMEOUT = 0.8
KEEP_ALIVE = 2  # whole seconds: uvicorn takes no less
SLACK = 0.6
LISTED = "http://map.example"
OTHER = "http://elsewhere.example"
TRUSTED_NETWORK = "127.78.0.0/16"
BALANCER = "127.0.0.1"
MAX_URL_LENGTH = 8192  # the host's default bound

TILE = sample_data.known_tile(16, "plots", "small")
MISS_TILES = [sample_data.known_tile(z, "plots", "small") for z in (14, 15, 17)] + [
    sample_data.known_tile(17, "beacons", "small")]
MISS_LAYERS = ["plots", "plots", "plots", "beacons"]


def tile_path(z, x, y, layer="plots"):
    return "/gis/%s/%d/%d/%d.pbf" % (layer, z, x, y)


def cache_key(z, x, y, layer="plots"):
    return "mvt_v8:%s:%d:%d:%d" % (layer, z, x, y)


TILE_PATH = tile_path(*TILE)
MISS = MISS_TILES[0]
MISS_PATH = tile_path(*MISS)
LANE_LINE = re.compile(r"raw lane: connection closed: (\d+) answered, (\d+) handed on")
ACCESS_LINE = re.compile(r'^INFO: +(\d+\.\d+\.\d+\.\d+):\d+ - (".*" \d+.*)$', re.M)
TROUBLE = re.compile(r"Traceback|ERROR|Exception|CRITICAL")
NO_LANE = ("no 'raw lane: connection closed' line in the KAVU_RAW_LANE=1 server's debug log: "
           "this build has no raw lane, so what it answered cannot be told")

_sources = itertools.count(1)


def fresh_source():
    """A loopback address no other request of the run came from: a rate-limit counter of its own."""
    n = next(_sources)
    return "127.77.%d.%d" % (n // 250, 1 + n % 250)


def trusted_source():
    """A fresh address in TILE_TRUSTED_NETWORK: never counted."""
    n = next(_sources)
    return "127.78.%d.%d" % (n // 250, 1 + n % 250)


# -- the servers

def main_job(name, raw_lane, workers, log_dir, balancer=None):
    """The main job's server (not started) with the raw lane on or off; behind `balancer` (the address
    whose X-Forwarded-For uvicorn believes) in place of --no-proxy-headers."""
    metrics_port = services.free_port()  # scraped there, as scripts/serve.sh serves it
    env = dict(os.environ)
    env.pop("TILE_FAST_LANE", None)
    env.update(MAIN_JOB_ENV, KAVU_RAW_LANE=raw_lane, KAVU_HEADER_TIMEOUT=str(HEADER_TIMEOUT),
               KAVU_WORKERS=str(workers), CORS_ORIGINS=LISTED, TILE_TRUSTED_NETWORKS=TRUSTED_NETWORK,
               KAVU_METRICS_DIR=tempfile.mkdtemp(prefix="metrics-", dir=log_dir), KAVU_METRICS_PORT=str(metrics_port))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (HOST_DIR, env.get("PYTHONPATH")) if p)
    argv = [sys.executable, os.path.join(HOST_DIR, "uvicorn_cli.py"), "app:app", "--app-dir", HOST_DIR,
            "--host", "127.0.0.1", "--port", "{PORT}", "--workers", str(workers), "--loop", "uvloop",
            "--http", "httptools", "--timeout-keep-alive", str(KEEP_ALIVE), "--access-log", "--log-level", "debug"]
    argv += ["--proxy-headers", "--forwarded-allow-ips", balancer] if balancer else ["--no-proxy-headers"]
    server = ServerProcess(name, argv, child_environment(env), log_dir)
    server.metrics_port = metrics_port
    return server


def counters(server):
    """{series: value} of the server's counters (the figures of all its workers)."""
    with RawConnection(server.metrics_port) as c:
        c.send(request("GET", "/metrics"))
        text = c.answer().split(b"\r\n\r\n", 1)[1].decode()
    return {series: float(value) for series, value in (line.rsplit(" ", 1) for line in text.splitlines()
                                                       if line.startswith("kavu_") and "_total{" in line)}


def counted_since(before, after):
    return {series: value - before.get(series, 0.0) for series, value in after.items()
            if value != before.get(series, 0.0)}


@pytest.fixture(scope="module")
def servers(pg, tmp_path_factory):
    """"raw" (KAVU_RAW_LANE=1) and "uvicorn" (=0), one worker each; "workers": the raw lane on two;
    "balanced raw" and "balanced uvicorn": a pair behind a balancer."""
    log_dir = str(tmp_path_factory.mktemp("raw-lane"))
    made = {"raw": main_job("main-job-raw", "1", 1, log_dir),
            "uvicorn": main_job("main-job-uvicorn", "0", 1, log_dir),
            "workers": main_job("main-job-raw-2-workers", "1", 2, log_dir),
            "balanced raw": main_job("balanced-raw", "1", 1, log_dir, BALANCER),
            "balanced uvicorn": main_job("balanced-uvicorn", "0", 1, log_dir, BALANCER)}
    try:
        for server in made.values():  # side by side: their start-ups overlap
            server.start()
        for server in made.values():
            server.wait_ready(90.0)
        yield made
    finally:
        for server in made.values():
            server.stop()


def log_size(server):
    return os.path.getsize(server.log_path)


def log_since(server, mark):
    with open(server.log_path, "rb") as f:
        f.seek(mark)
        return f.read().decode("utf-8", "replace")


def wait_for_log(server, mark, pattern, count, timeout):
    """The matches of `pattern` in the log since `mark`, once there are `count` (or at the time-out)."""
    deadline = time.monotonic() + timeout
    while True:
        found = pattern.findall(log_since(server, mark))
        if len(found) >= count or time.monotonic() > deadline:
            return found
        time.sleep(0.02)


def access_lines(server, mark, sources, count):
    """The access-log lines since `mark` of clients at `sources`, with the client's port left out,
    once there are `count` (they are written a turn of the event loop after the answer)."""
    deadline = time.monotonic() + 10.0
    while True:
        lines = ["%s %s" % (ip, rest) for ip, rest in ACCESS_LINE.findall(log_since(server, mark)) if ip in sources]
        if len(lines) >= count or time.monotonic() > deadline:
            return lines
        time.sleep(0.02)


def lane_counts(server, mark, count, timeout=5.0):
    """(answered, handed on) of each connection closed since `mark`, once `count` have closed."""
    return [(int(a), int(h)) for a, h in wait_for_log(server, mark, LANE_LINE, count, timeout)]


def lane_count_of(server, mark, requests, answered_at_least):
    """(answered, handed on) of the one connection closed since `mark`, which asked `requests`.
    A connection the lane handed on whole before answering anything has no line: (0, requests)."""
    counts = lane_counts(server, mark, 1, timeout=5.0 if answered_at_least else 0.3)
    return counts[0] if len(counts) == 1 else (0, requests) if not counts else counts


@pytest.fixture(scope="module")
def lane_built(servers):
    """Whether the KAVU_RAW_LANE=1 server says what its connections' raw lane answered."""
    mark = log_size(servers["raw"])
    with RawConnection(servers["raw"].port, fresh_source()) as c:
        c.send(request("GET", "/index.json"))
        c.answer()
    return bool(lane_counts(servers["raw"], mark, 1, timeout=1.5))


@pytest.fixture
def cached(servers, redis_db):
    """Redis flushed, the tile cached (a miss through uvicorn's path); its entity tags by coding."""
    redis_db.flushall()
    tags = {}
    with RawConnection(servers["uvicorn"].port, trusted_source()) as c:
        for coding in ("identity", "gzip", "br"):
            c.send(request("GET", TILE_PATH, [("Accept-Encoding", coding)]))
            answer = c.answer()
            assert status_of(answer) == 200, answer[:300]
            tags[coding] = header_of(answer, "etag")
    assert redis_db.exists(cache_key(*TILE))
    return tags


def evict(redis_db, *tiles_and_layers):
    for (z, x, y), layer in tiles_and_layers:
        redis_db.delete(cache_key(z, x, y, layer))


def side_by_side(calls):
    """Each of `calls` ({key: a function of nothing}) in a thread of its own, all at once; {key: result}."""
    results, errors = {}, []

    def run(key):
        try:
            results[key] = calls[key]()
        except BaseException as e:  # handed to the test's thread
            errors.append(e)

    threads = [threading.Thread(target=run, args=(key,)) for key in calls]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return results


# -- 1. a table of requests, answered alike

def table_of_requests(tags):
    """(name, [(method, request bytes)], evict the miss tile first, lane's (answered, handed on) or
    None where either is right, the server closes the connection after the answers)."""
    hit = ("GET", request("GET", TILE_PATH))

    def get(target, headers=(), version="HTTP/1.1", method="GET"):
        return method, request(method, target, headers, version)

    preflight = [("Origin", LISTED), ("Access-Control-Request-Method", "GET"),
                 ("Access-Control-Request-Headers", "x-requested-with")]
    percent_encoded = "/gis/plots/%d/%%%02X%s/%d.pbf" % (TILE[0], ord(str(TILE[1])[0]), str(TILE[1])[1:], TILE[2])
    return [
        ("a hit", [hit], False, (1, 0), False),
        ("a hit, gzip", [get(TILE_PATH, [("Accept-Encoding", "gzip")])], False, (1, 0), False),
        ("a hit, br", [get(TILE_PATH, [("Accept-Encoding", "br")])], False, (1, 0), False),
        ("a hit, a browser's codings", [get(TILE_PATH, [("Accept-Encoding", "gzip, deflate, br, zstd")])],
         False, (1, 0), False),
        ("a hit the host's gzip compresses", [get(TILE_PATH, [("Accept-Encoding", "gzip;q=0.5, identity")])],
         False, None, False),
        ("revalidated: its tag (304)", [get(TILE_PATH, [("If-None-Match", tags["identity"])])], False, None, False),
        ("revalidated: its gzip tag (304)", [get(TILE_PATH, [("Accept-Encoding", "gzip"),
                                                              ("If-None-Match", tags["gzip"])])], False, None, False),
        ("a stale tag", [get(TILE_PATH, [("If-None-Match", '"stale"')])], False, None, False),
        ("origin listed", [get(TILE_PATH, [("Origin", LISTED)])], False, (1, 0), False),
        ("origin not listed", [get(TILE_PATH, [("Origin", OTHER), ("Cookie", "session=1")])], False, (1, 0), False),
        ("a query string", [get(TILE_PATH + "?v=3&style=dark")], False, None, False),
        ("a miss, then the hit", [get(MISS_PATH), get(MISS_PATH)], True, (1, 1), False),
        ("an unknown layer", [get("/gis/nosuch/16/0/0.pbf")], False, None, False),
        ("an invalid zoom", [get("/gis/plots/99/0/0.pbf")], False, None, False),
        ("coordinates off the grid", [get("/gis/plots/3/9/0.pbf")], False, None, False),
        ("percent-encoded digits", [get(percent_encoded)], False, None, False),
        ("an absolute target", [get("http://127.0.0.1" + TILE_PATH)], False, None, False),
        ("HEAD of a tile", [get(TILE_PATH, method="HEAD")], False, (0, 1), False),
        ("the health check", [get("/gis/health/")], False, (0, 1), False),
        ("a page of the host", [get("/index.json")], False, (0, 1), False),
        ("an overlong target (414)", [get(TILE_PATH + "?pad=" + "x" * MAX_URL_LENGTH)], False, None, False),
        ("a preflight", [get(TILE_PATH, preflight, method="OPTIONS")], False, (0, 1), False),
        ("Expect: 100-continue", [get(TILE_PATH, [("Expect", "100-continue")])], False, None, False),
        ("an upgrade asked", [get(TILE_PATH, [("Connection", "Upgrade"), ("Upgrade", "h2c")])], False, None, False),
        # Browsers send it on every request.
        ("Connection: keep-alive", [get(TILE_PATH, [("Connection", "Keep-Alive")])], False, (1, 0), False),
        ("Connection: close", [get(TILE_PATH, [("Connection", "close")])], False, None, True),
        ("HTTP/1.0", [get(TILE_PATH, version="HTTP/1.0")], False, None, True),
        ("HTTP/1.0, keep-alive asked", [get(TILE_PATH, [("Connection", "keep-alive")], "HTTP/1.0")],
         False, None, True),
        ("a lower-case method", [("GET", b"get " + TILE_PATH.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")],
         False, None, True),
        ("lines ended by LF alone", [("GET", b"GET " + TILE_PATH.encode() + b" HTTP/1.1\nHost: 127.0.0.1\n\n")],
         False, None, True),
        ("spaces and tabs around values",
         [("GET", b"GET " + TILE_PATH.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding:\t gzip \t\r\n"
                  b"Origin:   " + LISTED.encode() + b"  \r\n\r\n")], False, None, False),
        ("no Host field", [("GET", b"GET " + TILE_PATH.encode() + b" HTTP/1.1\r\n\r\n")], False, None, False),
        ("an empty query", [get(TILE_PATH + "?")], False, None, False),
        ("Accept-Encoding twice", [get(TILE_PATH, [("Accept-Encoding", "identity"), ("Accept-Encoding", "gzip")])],
         False, None, False),
    ]


def test_each_request_is_answered_and_logged_as_uvicorn_answers_it(servers, cached, redis_db, lane_built):
    table = table_of_requests(cached)
    marks = {name: log_size(servers[name]) for name in ("raw", "uvicorn")}
    before = {name: counters(servers[name]) for name in marks}
    differing, lane_wrong, logged, statuses, sources = [], [], 0, set(), set()
    for name, requests, evict_first, lane, closes in table:
        source = fresh_source()
        sources.add(source)
        got = {}
        for server_name in ("raw", "uvicorn"):
            if evict_first:
                evict(redis_db, (MISS, "plots"))
            lane_mark = log_size(servers["raw"])
            with RawConnection(servers[server_name].port, source) as c:
                answers = []
                for method, data in requests:  # each after the answer before it, as browsers ask
                    c.send(data)
                    answers.append(comparable(c.answer(method)))
                closed = c.closed_within(2.0) is not None if closes else None
                assert not c.data, "%s: more than the answers: %r" % (name, c.data[:200])
            got[server_name] = answers, closed
            if server_name == "raw" and lane_built:
                counts = lane_count_of(servers["raw"], lane_mark, len(requests), lane and lane[0])
                if sum(counts) != len(requests) or lane not in (None, counts):
                    lane_wrong.append((name, counts, lane))
        # A head the parser refuses is answered before there is a request to log.
        logged += sum(not a.endswith(b"Invalid HTTP request received.") for a in got["uvicorn"][0])
        statuses.update(status_of(a) for a in got["uvicorn"][0])
        if closes:
            assert got["uvicorn"][1], "%s: uvicorn kept the connection open" % name
        if got["raw"] != got["uvicorn"]:
            differing.append((name, got["raw"], got["uvicorn"]))
    assert not differing, "\n\n".join("%s:\n raw lane: %r\n uvicorn:  %r" % d for d in differing)
    assert not lane_wrong, "the raw lane's (answered, handed on) of these cases:\n" + "\n".join(map(repr, lane_wrong))
    assert {200, 304, 400, 404, 414} <= statuses, statuses
    # One line per request, in the same order, with the same text.
    lines = {name: access_lines(servers[name], marks[name], sources, logged) for name in marks}
    assert len(lines["uvicorn"]) == logged, lines["uvicorn"]
    assert lines["raw"] == lines["uvicorn"]
    assert not LANE_LINE.search(log_since(servers["uvicorn"], marks["uvicorn"]))
    # And in the figures: each tile request once, under the same labels.
    figures = {name: counted_since(before[name], counters(servers[name])) for name in marks}
    assert figures["raw"] == figures["uvicorn"] and figures["uvicorn"], figures


# -- 2. the rate limit: each request counted once

def rate_key(source):
    return "rate_limit:gis:%s" % source


def rate_cases():
    """(name, the client is trusted, its count before, [(method, request)], evict the miss tile first,
    its count after: a number, or None for uvicorn's)."""
    hit = ("GET", request("GET", TILE_PATH))
    miss = ("GET", request("GET", MISS_PATH))
    gzip_hit = ("GET", request("GET", TILE_PATH, [("Accept-Encoding", "gzip")]))
    return [
        ("a hit", False, 1, [hit], False, 2),
        ("a gzip hit, then a hit from another origin", False, 1,
         [gzip_hit, ("GET", request("GET", TILE_PATH, [("Origin", OTHER)]))], False, 3),
        ("a miss", False, 1, [miss], True, 2),
        ("a miss, then its hit", False, 1, [miss, miss], True, 3),
        ("three hits", False, 1, [hit, hit, hit], False, 4),
        ("HEAD of a tile", False, 1, [("HEAD", request("HEAD", TILE_PATH))], False, None),
        ("a page of the host", False, 1, [("GET", request("GET", "/index.json"))], False, 1),
        ("a trusted client: a hit and a miss", True, 1, [hit, miss], True, 1),
        ("over the limit: a hit, a gzip hit and a miss", False, 40, [hit, gzip_hit, miss], True, 43),
    ]


def test_each_request_is_counted_once_and_refused_alike_past_the_limit(servers, cached, redis_db):
    differing, refused = [], 0
    before = {name: counters(servers[name]) for name in ("raw", "uvicorn")}
    for name, trusted, count_before, requests, evict_first, count_after in rate_cases():
        got = {}
        for server_name in ("raw", "uvicorn"):
            source = trusted_source() if trusted else fresh_source()
            # Set before the first count with a window of its own, so the script never starts a
            # 1 s window that could end before the count is read.
            redis_db.set(rate_key(source), count_before, ex=30)
            if evict_first:
                evict(redis_db, (MISS, "plots"))
            with RawConnection(servers[server_name].port, source) as c:
                c.send(b"".join(data for _, data in requests))
                answers = [comparable(c.answer(method)) for method, _ in requests]
            got[server_name] = answers, int(redis_db.get(rate_key(source)))
        if count_after is not None:
            assert got["uvicorn"][1] == count_after, (name, got["uvicorn"][1])
        refused += sum(status_of(a) == 429 for a in got["uvicorn"][0])
        if got["raw"] != got["uvicorn"]:
            differing.append((name, got["raw"], got["uvicorn"]))
    assert not differing, "\n\n".join("%s:\n raw lane: %r\n uvicorn:  %r" % d for d in differing)
    assert refused == 3
    figures = {name: counted_since(before[name], counters(servers[name])) for name in before}
    assert figures["raw"] == figures["uvicorn"], figures
    assert any("rate_limit" in series for series in figures["uvicorn"]), figures


def test_behind_a_balancer_a_request_is_the_forwarded_clients(servers, cached, redis_db, lane_built):
    """Through the balancer uvicorn believes, a request is counted and logged as the client its
    X-Forwarded-For names; from anyone else the field is the client's own word and ignored."""
    hit = ("GET", request("GET", TILE_PATH))
    miss = ("GET", request("GET", MISS_PATH))
    differing, counted, lane_wrong = [], {}, []
    marks = {name: log_size(servers[name]) for name in ("balanced raw", "balanced uvicorn")}
    sources = set()
    # name: (sent through the balancer, the requests, the lane's (answered, handed on))
    cases = {"through the balancer": (True, [hit, miss, hit], (0, 3)),
             "from a client that names another": (False, [hit, miss, hit], (2, 1))}
    for name, (balanced, requests, lane) in cases.items():
        client, named = fresh_source(), fresh_source()
        sender = BALANCER if balanced else client
        sources.update((client, named, sender))
        got = {}
        for server_name in ("balanced raw", "balanced uvicorn"):
            for address in (client, named, sender):
                redis_db.set(rate_key(address), 1, ex=30)
            evict(redis_db, (MISS, "plots"))
            mark = log_size(servers[server_name])
            with RawConnection(servers[server_name].port, sender) as c:
                answers = []
                for method, data in requests:
                    c.send(data.replace(b"\r\n\r\n", b"\r\nX-Forwarded-For: %s\r\n\r\n" % named.encode(), 1))
                    answers.append(comparable(c.answer(method)))
            got[server_name] = answers, {a: int(redis_db.get(rate_key(a))) - 1 for a in {client, named, sender}}
            if server_name == "balanced raw" and lane_built:
                counts = lane_count_of(servers[server_name], mark, len(requests), lane[0])
                if counts != lane:
                    lane_wrong.append((name, counts, lane))
        counted[name] = got["balanced uvicorn"][1], (named if balanced else client)
        if got["balanced raw"] != got["balanced uvicorn"]:
            differing.append((name, got["balanced raw"], got["balanced uvicorn"]))
    assert not differing, "\n\n".join("%s:\n raw lane: %r\n uvicorn:  %r" % d for d in differing)
    for name, (counts, counted_as) in counted.items():
        assert counts[counted_as] == len(cases[name][1]) and sum(counts.values()) == len(cases[name][1]), (name, counts)
    total = sum(len(requests) for _, requests, _ in cases.values())
    lines = {name: access_lines(servers[name], marks[name], sources, total) for name in marks}
    assert len(lines["balanced uvicorn"]) == total and lines["balanced raw"] == lines["balanced uvicorn"], lines
    assert not lane_wrong, "the raw lane's (answered, handed on) of these cases:\n" + "\n".join(map(repr, lane_wrong))


# -- 3. pipelined requests and bodies

def pipelines():
    """(name, [(method, request)], how they are written (byte counts of the writes but the last),
    how many the lane answers at least). Each ends with a request of a page: an answer to bytes
    of a body would come before it. (Requests that come while uvicorn's protocol still answers
    one it was handed go to it as well, in order.)"""
    hit = ("GET", request("GET", TILE_PATH))
    page = ("GET", request("GET", "/index.json"))
    inner = request("GET", "/gis/health/")  # a body that is also a request
    chunked = b"%x\r\n%s\r\n0\r\n\r\n" % (len(inner), inner)
    post = ("POST", request("POST", "/index.json", [("Content-Type", "text/plain"),
                                                    ("Content-Length", str(len(inner)))], body=inner))
    return [
        ("a hit, a page, a gzip hit, a miss and a hit in one write",
         [hit, page, ("GET", request("GET", TILE_PATH, [("Accept-Encoding", "gzip")])),
          ("GET", request("GET", MISS_PATH)), hit, page], [], 1),
        ("a POST with a body, then hits", [post, hit, hit, page], [], 0),
        ("a POST whose body comes later with the next requests", [post, hit, hit, page],
         [len(post[1]) - len(inner)], 0),
        ("a chunked POST, then a hit",
         [("POST", request("POST", "/index.json", [("Transfer-Encoding", "chunked")], body=chunked)), hit, page],
         [], 0),
        ("a GET of a tile with a body, then a hit",
         [("GET", request("GET", TILE_PATH, [("Content-Length", str(len(inner)))], body=inner)), hit, page],
         [], 0),
        ("a hit, then a head cut in two", [hit, hit, page], [len(hit[1]) + 20], 1),
    ]


def test_pipelined_requests_and_bodies_are_answered_in_order(servers, cached, redis_db, lane_built):
    differing, lane_wrong = [], []
    for name, requests, cuts, answered in pipelines():
        data = b"".join(d for _, d in requests)
        writes = [data[a:b] for a, b in zip([0] + cuts, cuts + [len(data)])]
        got = {}
        for server_name in ("raw", "uvicorn"):
            evict(redis_db, (MISS, "plots"))
            mark = log_size(servers["raw"])
            with RawConnection(servers[server_name].port, fresh_source()) as c:
                for i, chunk in enumerate(writes):
                    if i:
                        time.sleep(0.05)
                    c.send(chunk)
                got[server_name] = [comparable(c.answer(method)) for method, _ in requests]
                assert not c.data, "%s: more than the answers: %r" % (name, c.data[:200])
            if server_name == "raw" and lane_built:
                counts = lane_count_of(servers["raw"], mark, len(requests), answered)
                if sum(counts) != len(requests) or counts[0] < answered:
                    lane_wrong.append((name, counts, answered))
        page = got["uvicorn"][-1]
        assert status_of(page) == 200 and b'"layers"' in page, (name, page[:300])
        if got["raw"] != got["uvicorn"]:
            differing.append((name, got["raw"], got["uvicorn"]))
    assert not differing, "\n\n".join("%s:\n raw lane: %r\n uvicorn:  %r" % d for d in differing)
    if not lane_built:
        pytest.skip(NO_LANE)
    assert not lane_wrong, "the raw lane's (answered, handed on) of these cases:\n" + "\n".join(map(repr, lane_wrong))


# -- 4. heads that come slowly or not at all, idle connections

def _dribbled(port):
    with RawConnection(port, fresh_source()) as c:
        c.send_slowly(request("GET", TILE_PATH), 0.004)
        return {"answers": [comparable(c.answer())]}


def _partial(port, before=b"", answers=0):
    with RawConnection(port, fresh_source()) as c:
        started = time.monotonic()
        c.send(before + request("GET", TILE_PATH)[:-2])  # the head without its blank line
        got = [comparable(c.answer()) for _ in range(answers)]
        closed = c.closed_within(HEADER_TIMEOUT + SLACK + 2)
        return {"answers": got, "closed after": None if closed is None else time.monotonic() - started,
                "then": c.data}


def _partial_after_a_hit(port):
    with RawConnection(port, fresh_source()) as c:
        c.send(request("GET", TILE_PATH))
        got = [comparable(c.answer())]
        started = time.monotonic()
        c.send(request("GET", TILE_PATH)[:-2])
        closed = c.closed_within(HEADER_TIMEOUT + SLACK + 2)
        return {"answers": got, "closed after": None if closed is None else time.monotonic() - started,
                "then": c.data}


def _nothing_sent(port):
    with RawConnection(port, fresh_source()) as c:
        return {"answers": [], "closed after": c.closed_within(HEADER_TIMEOUT + SLACK + 2), "then": c.data}


def _idle_after(port, *targets):
    """`targets` asked one by one, the bound apart (less 0.3 of it), then the connection left idle."""
    with RawConnection(port, fresh_source()) as c:
        got = []
        for i, target in enumerate(targets):
            if i:
                time.sleep(KEEP_ALIVE * 0.7)  # within the bound: the connection still serves
            c.send(request("GET", target))
            got.append(comparable(c.answer()))
        return {"answers": got, "closed after": c.closed_within(KEEP_ALIVE + SLACK + 2), "then": c.data}


# name: (what the client does, the bounds (first, last) within which the server closes it, or None,
# the lane's (answered, handed on))
TIMED = {
    "a head a byte at a time": (_dribbled, None, (1, 0)),
    "a partial head": (_partial, (HEADER_TIMEOUT, HEADER_TIMEOUT), (0, 0)),
    # The host's header clock starts with the first write of a request: a partial head that came in
    # the write of the request before it is cut off by the keep-alive bound. Either is right.
    "a hit and a partial head in one write": (lambda port: _partial(port, request("GET", TILE_PATH), 1),
                                              (HEADER_TIMEOUT, KEEP_ALIVE), (1, 0)),
    "a partial head after a hit": (_partial_after_a_hit, (HEADER_TIMEOUT, HEADER_TIMEOUT), (1, 0)),
    "nothing sent": (_nothing_sent, (HEADER_TIMEOUT, HEADER_TIMEOUT), (0, 0)),
    "idle after hits": (lambda port: _idle_after(port, TILE_PATH, TILE_PATH), (KEEP_ALIVE, KEEP_ALIVE), (2, 0)),
    "idle after a page": (lambda port: _idle_after(port, "/index.json"), (KEEP_ALIVE, KEEP_ALIVE), (0, 1)),
    # uvicorn's keep-alive clock, started after the page, stops when the hit comes.
    "idle after a page and a hit": (lambda port: _idle_after(port, "/index.json", TILE_PATH), (KEEP_ALIVE, KEEP_ALIVE),
                                    (1, 1)),
}


def test_heads_and_idle_connections_are_bounded_as_uvicorns(servers, cached, lane_built):
    mark = log_size(servers["raw"])
    results = side_by_side({(case, name): functools.partial(TIMED[case][0], servers[name].port)
                            for case in TIMED for name in ("raw", "uvicorn")})  # every case at once
    wrong = []
    for case, (_, bound, _) in TIMED.items():
        raw, uvicorn = results[(case, "raw")], results[(case, "uvicorn")]
        assert all(status_of(a) == 200 for a in uvicorn["answers"]), case
        if raw["answers"] != uvicorn["answers"]:
            wrong.append((case, "answers", raw["answers"], uvicorn["answers"]))
        for name, got in (("raw", raw), ("uvicorn", uvicorn)):
            if bound is None:
                continue
            closed = got["closed after"]
            if closed is None or not bound[0] * 0.75 <= closed <= bound[1] + SLACK or got["then"]:
                wrong.append((case, name, "closed after %s s (bounds %s s), then %r" % (closed, bound, got["then"])))
    assert not wrong, "\n".join(map(repr, wrong))
    if lane_built:
        counts = lane_counts(servers["raw"], mark, len(TIMED))
        assert sorted(counts) == sorted(lane for _, _, lane in TIMED.values()), counts


# -- 5. two workers under load

LOAD_CONNECTIONS = 32
LOAD_ROUNDS = 5  # 30 requests from each address: below the limit of 40 a second


def load_round(k):
    """The requests of connection k in each round: (kind, method, request bytes)."""
    z, x, y = MISS_TILES[k % len(MISS_TILES)]
    layer = MISS_LAYERS[k % len(MISS_LAYERS)]
    return [("hit", "GET", request("GET", TILE_PATH)),
            ("miss %d" % (k % len(MISS_TILES)), "GET", request("GET", tile_path(z, x, y, layer))),
            ("page", "GET", request("GET", "/index.json")),
            ("gzip hit", "GET", request("GET", TILE_PATH, [("Accept-Encoding", "gzip")])),
            ("unknown layer", "GET", request("GET", "/gis/nosuch/16/0/0.pbf")),
            ("br hit, listed origin", "GET", request("GET", TILE_PATH, [("Accept-Encoding", "br"),
                                                                        ("Origin", LISTED)]))]


def expected_answers(server, redis_db):
    """{kind: the answers that are right for it}, from uvicorn's path: a miss tile's answer as a miss
    and as a hit (under load either is right)."""
    expected = {}
    with RawConnection(server.port, trusted_source()) as c:
        for k in range(len(MISS_TILES)):
            for kind, method, data in load_round(k):
                if kind.startswith("miss"):
                    evict(redis_db, (MISS_TILES[k], MISS_LAYERS[k]))
                    c.send(data)
                    expected.setdefault(kind, set()).add(comparable(c.answer(method)))
                c.send(data)
                expected.setdefault(kind, set()).add(comparable(c.answer(method)))
    for kind, answers in expected.items():
        assert len(answers) == (2 if kind.startswith("miss") else 1), (kind, answers)
    return expected


class _LoadClient(object):
    """One kept-alive connection of the load, on asyncio streams."""

    def __init__(self, k):
        self.k, self.data, self.source = k, b"", fresh_source()

    async def open(self, port):
        self.reader, self.writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(self.source, 0))
        return self

    async def answer(self, method):
        while True:
            split = split_answer(self.data, method)
            if split is not None:
                got, self.data = split
                return comparable(got)
            chunk = await self.reader.read(1 << 16)
            assert chunk, "connection %d closed with %d bytes of an answer" % (self.k, len(self.data))
            self.data += chunk

    async def round(self):
        """[(kind, answer)] of one round: pipelined on odd connections, one by one on even ones."""
        plan = load_round(self.k)
        if self.k % 2:
            self.writer.write(b"".join(d for _, _, d in plan))
            return [(kind, await self.answer(m)) for kind, m, _ in plan]
        got = []
        for kind, method, d in plan:
            self.writer.write(d)
            got.append((kind, await self.answer(method)))
        return got


async def test_two_workers_answer_every_request_right_under_load(servers, cached, redis_db, lane_built):
    expected = expected_answers(servers["uvicorn"], redis_db)
    server = servers["workers"]
    mark = log_size(server)
    before = counters(server)
    clients = await asyncio.gather(*(_LoadClient(k).open(server.port) for k in range(LOAD_CONNECTIONS)))
    wrong, misses = [], 0
    for r in range(LOAD_ROUNDS):
        evict(redis_db, *zip(MISS_TILES, MISS_LAYERS))  # every round meets misses again
        for c, answers in zip(clients, await asyncio.gather(*(c.round() for c in clients))):
            for kind, a in answers:
                if a not in expected[kind]:
                    wrong.append((r, c.k, kind, a[:400]))
                misses += kind.startswith("miss") and header_of(a, "x-cache") is None
    for c in clients:
        c.writer.close()
    await asyncio.gather(*(c.writer.wait_closed() for c in clients))
    assert not wrong, "\n".join(map(repr, wrong[:10]))
    assert misses >= LOAD_ROUNDS, "too few requests met a miss: %d" % misses
    total = LOAD_CONNECTIONS * LOAD_ROUNDS * len(load_round(0))
    assert len(access_lines(server, mark, {c.source for c in clients}, total)) == total
    figures = counted_since(before, counters(server))  # of both workers
    assert sum(v for series, v in figures.items() if series.startswith("kavu_requests_total")) == total, figures
    log = log_since(server, mark)
    trouble = TROUBLE.search(log)
    assert trouble is None, log[max(0, trouble.start() - 500):][:3000]
    if lane_built:
        counts = lane_counts(server, mark, LOAD_CONNECTIONS)
        assert len(counts) == LOAD_CONNECTIONS, counts
        assert sum(a + h for a, h in counts) == total, counts
        # A connection asking one by one has its three hits of each round answered raw; a pipelining
        # one at least the first of each round (what follows a request handed on goes on after it).
        assert all(a >= LOAD_ROUNDS for a, _ in counts), counts
        assert sum(a >= 3 * LOAD_ROUNDS for a, _ in counts) >= LOAD_CONNECTIONS // 2, counts


# -- 6. graceful shutdown (the last test: it ends the pair)

def answers_in(data, methods):
    """The answers cut out of everything a connection got, with what was left over."""
    got = []
    for method in methods:
        split = split_answer(data, method)
        if split is None:
            break
        answer, data = split
        got.append(comparable(answer))
    return got, data


def test_a_graceful_shutdown_answers_what_is_in_flight_and_exits(servers, cached, redis_server, redis_db):
    hit = ("GET", request("GET", TILE_PATH))
    cases = {"a hit": [hit], "a gzip hit": [("GET", request("GET", TILE_PATH, [("Accept-Encoding", "gzip")]))],
             "a br hit, listed origin": [("GET", request("GET", TILE_PATH, [("Accept-Encoding", "br"),
                                                                            ("Origin", LISTED)]))],
             "a miss": [("GET", request("GET", MISS_PATH))], "two hits pipelined": [hit, hit]}
    in_flight = list(cases.values())
    pair = {name: servers[name] for name in ("raw", "uvicorn")}
    marks = {name: log_size(server) for name, server in pair.items()}
    evict(redis_db, (MISS, "plots"))
    idle = {}
    for name, server in pair.items():  # kept alive after an answer: nothing in flight
        idle[name] = RawConnection(server.port, fresh_source())
        idle[name].send(hit[1])
        idle[name].answer()
    busy = {name: [RawConnection(server.port, fresh_source()) for _ in in_flight] for name, server in pair.items()}
    # Redis asleep: every tile request waits on its count and read, well within the read's bound.
    sleeper = redis_server.debug_sleep(0.6)
    time.sleep(0.1)
    for name in pair:
        for c, requests in zip(busy[name], in_flight):
            c.send(b"".join(d for _, d in requests))
        for target in (TILE_PATH, MISS_PATH):  # clients gone before their answers: nothing to write to
            with RawConnection(pair[name].port, fresh_source()) as gone:
                gone.send(request("GET", target))
    time.sleep(0.2)
    assert not any(c.has_news() for n in pair for c in busy[n]), "answered before the shutdown began"
    for server in pair.values():
        server.proc.send_signal(signal.SIGTERM)
    got = {name: [answers_in(c.read_to_close(), [m for m, _ in requests]) for c, requests in zip(busy[name], in_flight)]
           for name in pair}
    closed_idle = {name: idle[name].read_to_close(5.0) for name in pair}
    sleeper.join()
    exits = {name: server.proc.wait(15) for name, server in pair.items()}
    for c in [idle[n] for n in pair] + [c for n in pair for c in busy[n]]:
        c.close()
    # uvicorn raises the signal again once it has shut down: the end of a graceful shutdown.
    assert exits == {"raw": -signal.SIGTERM, "uvicorn": -signal.SIGTERM}
    assert closed_idle == {"raw": b"", "uvicorn": b""}
    for answers, rest in got["uvicorn"]:  # what was in flight answered whole, then the connection closed
        assert answers and all(status_of(a) == 200 for a in answers) and not rest, (answers, rest)
    # The request in flight answered alike; of those pipelined behind it, uvicorn's protocol answers
    # what it has queued, and a connection may as well close before them (a client asks again).
    differing = [(case, raw[0], uvicorn[0]) for case, raw, uvicorn in zip(cases, got["raw"], got["uvicorn"])
                 if not raw[0] or raw[0] != uvicorn[0][:len(raw[0])] or raw[1]]
    assert not differing, "in flight at the shutdown:\n" + "\n".join(
        "%s:\n raw lane: %d answers %r\n uvicorn:  %d answers %r" % (case, len(raw), raw[:1], len(uvicorn), uvicorn[:1])
        for case, raw, uvicorn in differing)
    for name, server in pair.items():
        log = log_since(server, marks[name])
        assert "Finished server process" in log
        trouble = TROUBLE.search(log)
        assert trouble is None, log[max(0, trouble.start() - 500):][:3000]
