"""The fast lane in front of the host's HTTP conventions, through real HTTP.

Pairs of uvicorn servers of the host app as the main job runs it (gzip at
level 6, tiles compressed by the module in gzip and brotli, CORS, the URL
bound, metrics on): one with the lane in front of the conventions, one with
TILE_FAST_LANE=0, where every answer goes through the host's own middleware.
A table of requests (Origin absent, listed, not listed, with a Cookie; each
coding; 200, 304 and HEAD; an overlong target; a preflight) goes to both:
status, headers (names, values, order) and body must be the same bytes. One
pair allows a list of origins, the other any origin.
"""
import http.client
import itertools
import os

import pytest

import sample_data
from app_server import AppServer
from python_child import child_environment

pytest.importorskip("kavu.tile_gate")

HOST_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "host")
LISTED = "http://page.example"
OTHER = "http://elsewhere.example"
TILE = sample_data.known_tile(16, "plots", "small")
TILE_PATH = "/gis/plots/%d/%d/%d.pbf" % TILE
EMPTY_PATH = "/gis/plots/%d/%d/%d.pbf" % sample_data.empty_tile(16, "small")
MAX_URL_LENGTH = 200

ORIGINS = {
    "no origin": [],
    "listed": [("Origin", LISTED)],
    "not listed": [("Origin", OTHER)],
    "listed, cookie": [("Origin", LISTED), ("Cookie", "session=1")],
    "not listed, cookie": [("Origin", OTHER), ("Cookie", "")],
}
CODINGS = {
    "identity": [],
    "gzip": [("Accept-Encoding", "gzip")],
    "browser": [("Accept-Encoding", "gzip, deflate, br, zstd")],
    "refused": [("Accept-Encoding", "gzip;q=0, br;q=0")],
    # The lane's own answer would go as it is; the host's gzip compresses it.
    "host gzip": [("Accept-Encoding", "gzip;q=0.5, identity")],
}

_sources = itertools.count(2)


def send(server, method, target, headers):
    # An address of its own per request: the rate limit never counts them together.
    n = next(_sources)
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30,
                                      source_address=("127.1.%d.%d" % (n // 250, 1 + n % 250), 0))
    try:
        conn.putrequest(method, target, skip_accept_encoding=True)
        for name, value in headers:
            conn.putheader(name, value)
        conn.endheaders()
        r = conn.getresponse()
        # As sent: names in their case, in their order.
        sent = [(k, v) for k, v in r.getheaders() if k.lower() not in ("date", "server")]
        return r.status, sent, r.read()
    finally:
        conn.close()


def field(headers, name):
    return next((v for k, v in headers if k.lower() == name), None)


def comparable(answer):
    """The answer with a gzip member's time stamp (bytes 4-7) cleared: the host's gzip writes the
    second it compressed in."""
    status, headers, body = answer
    if field(headers, "content-encoding") == "gzip" and body[:2] == b"\x1f\x8b":
        body = body[:4] + b"\0\0\0\0" + body[8:]
    return status, headers, body


@pytest.fixture(scope="module", params=["listed origin", "any origin"])
def pair(request, pg, tmp_path_factory):
    origins = LISTED if request.param == "listed origin" else "*"
    base = dict(os.environ, GZIP_LEVEL="6", GZIP_MIN_SIZE="500", CORS_ORIGINS=origins,
                MAX_URL_LENGTH=str(MAX_URL_LENGTH), KAVU_TILE_GZIP_LEVEL="6", KAVU_TILE_BROTLI_LEVEL="5",
                KAVU_TILE_COMPRESS_MIN_SIZE="500")
    base["PYTHONPATH"] = os.pathsep.join(p for p in (HOST_DIR, base.get("PYTHONPATH")) if p)
    started = {}
    try:
        for name, lane in (("lane", "1"), ("stack", "0")):
            metrics_dir = str(tmp_path_factory.mktemp("metrics"))
            env = dict(base, TILE_FAST_LANE=lane, KAVU_METRICS_DIR=metrics_dir)
            started[name] = AppServer(child_environment(env), str(tmp_path_factory.mktemp(name))).start()
        yield started
    finally:
        for server in started.values():
            server.stop()


@pytest.fixture
def cached(pair, redis_db):
    """The tile cached (a miss through the stack) and its entity tags by coding."""
    redis_db.flushall()
    assert send(pair["stack"], "GET", TILE_PATH, [])[0] == 200
    tags = {}
    for coding, headers in CODINGS.items():
        status, sent, _ = send(pair["stack"], "GET", TILE_PATH, headers)
        assert status == 200 and field(sent, "x-cache") == "HIT"
        tags[coding] = field(sent, "etag")
    return tags


def requests_of_the_table(tags):
    for (origin, origin_headers), (coding, coding_headers) in itertools.product(ORIGINS.items(), CODINGS.items()):
        headers = origin_headers + coding_headers
        yield "%s, %s: GET" % (origin, coding), "GET", TILE_PATH, headers
        yield "%s, %s: HEAD" % (origin, coding), "HEAD", TILE_PATH, headers
        yield ("%s, %s: its own tag" % (origin, coding), "GET", TILE_PATH,
               headers + [("If-None-Match", tags[coding])])
        # The gzip tag sent back by a client that may get another coding: the host's gzip
        # hands it on as the identity tag, and tags the 304 as its own.
        yield ("%s, %s: the gzip tag" % (origin, coding), "GET", TILE_PATH,
               headers + [("If-None-Match", tags["gzip"])])
    yield "a miss", "GET", EMPTY_PATH, [("Origin", LISTED), ("Accept-Encoding", "gzip")]
    yield "a stale tag", "GET", TILE_PATH, [("Origin", LISTED), ("If-None-Match", '"stale"')]
    long_query = "?pad=" + "x" * MAX_URL_LENGTH
    yield "overlong target", "GET", TILE_PATH + long_query, [("Origin", LISTED)]
    yield "target at the bound", "GET", TILE_PATH + long_query[:MAX_URL_LENGTH - len(TILE_PATH)], [("Origin", LISTED)]
    for origin in (LISTED, OTHER):
        yield ("preflight from %s" % origin, "OPTIONS", TILE_PATH,
               [("Origin", origin), ("Access-Control-Request-Method", "GET"),
                ("Access-Control-Request-Headers", "x-requested-with")])
    yield "OPTIONS without a preflight's fields", "OPTIONS", TILE_PATH, [("Origin", LISTED)]


def test_the_lane_in_front_answers_as_the_hosts_stack(pair, cached):
    differing = []
    statuses = set()
    for name, method, target, headers in requests_of_the_table(cached):
        lane = send(pair["lane"], method, target, headers)
        stack = send(pair["stack"], method, target, headers)
        statuses.add(stack[0])
        if comparable(lane) != comparable(stack):
            differing.append((name, lane[:2], stack[:2], lane[2] == stack[2]))
    assert not differing, "\n".join(map(repr, differing))
    assert {200, 304, 414} <= statuses


class _Layer(object):
    def __init__(self, app, **options):
        self.app = app


@pytest.mark.parametrize("observed", [False, True], ids=["plain", "observed"])
def test_the_lane_is_in_front_of_the_stack_and_inside_the_observing_layers(monkeypatch, observed):
    import app as host_app
    import json_logs
    import tracing
    from http_settings import HttpSettings
    from starlette.middleware.errors import ServerErrorMiddleware

    from kavu.tile_gate import tile_fast_lane

    monkeypatch.setattr(json_logs, "json_logs_enabled", lambda: observed)
    monkeypatch.setattr(tracing, "tracing_enabled", lambda: observed)
    monkeypatch.setattr(json_logs, "RequestContext", type("RequestContext", (_Layer,), {}))
    monkeypatch.setattr(tracing, "RequestSpans", type("RequestSpans", (_Layer,), {}))
    http = HttpSettings(cors_origins=(LISTED,), gzip_level=6)
    layers = []
    layer = host_app.create_app(with_plans=False, http=http, fast_lane=True).build_middleware_stack()
    while hasattr(layer, "app"):
        layers.append(type(layer).__name__)
        layer = layer.app
    front = ["RequestContext", "RequestSpans"] if observed else []
    assert layers[:len(front) + 2] == front + ["tile_fast_lane", ServerErrorMiddleware.__name__]
    assert "tile_fast_lane" not in layers[len(front) + 1:]

    without = host_app.create_app(with_plans=False, http=http, fast_lane=False).build_middleware_stack()
    assert isinstance(without, ServerErrorMiddleware)
    assert not isinstance(without, tile_fast_lane)
