"""Tile answers compressed once per worker, through real HTTP.

Three uvicorn servers of the host app with the main job's HTTP settings (gzip
at level 6, CORS for one origin) on the same PostGIS and Redis: the fast lane
and the router alone, both compressing tiles themselves (gzip and brotli),
and, as the reference, the router leaving compression to the host's gzip
middleware as before. For each Accept-Encoding of the table, the lane and the
router answer the same status, headers in the same order and the same bytes;
the body decodes to the tile Redis holds, in the coding the header asks for;
and where the answer is gzip, its headers are those the host's middleware gave.
"""
import ctypes
import ctypes.util
import gzip
import http.client
import itertools
import os

import pytest

import sample_data
from app_server import AppServer
from python_child import child_environment

pytest.importorskip("kavu.tile_gate")

HOST_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "host")
ORIGIN = "http://page.example"
TILE = sample_data.known_tile(16, "plots", "small")
TILE_PATH = "/gis/plots/%d/%d/%d.pbf" % TILE
COMPOSITE_PATH = "/gis/lgas,districts,cadzones,plots,beacons/%d/%d/%d.pbf" % TILE
TILE_KEY = "mvt_v8:plots:%d:%d:%d" % TILE

# Accept-Encoding (None: no header) -> the coding of the answer ("" as it is).
CODINGS = {
    None: "",
    "gzip": "gzip",
    "gzip, deflate, br, zstd": "br",
    "gzip, deflate, br;q=0": "gzip",
    "br;q=0.5, gzip": "gzip",
    # The tile goes as it is, and the host's gzip middleware, which weighs
    # gzip alone, compresses it as before.
    "gzip;q=0.5, identity": "gzip",
    "identity": "",
    "gzip;q=0, br;q=0": "",
    "*": "br",
    "*;q=0, gzip": "gzip",
}

_sources = itertools.count(2)


def source_address():
    """A loopback address of its own per request: the rate limit never counts them together."""
    n = next(_sources)
    return ("127.0.%d.%d" % (n // 250, 1 + n % 250), 0)


def fetch(server, path, accept_encoding):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30, source_address=source_address())
    try:
        conn.putrequest("GET", path, skip_accept_encoding=True)
        conn.putheader("Origin", ORIGIN)
        if accept_encoding is not None:
            conn.putheader("Accept-Encoding", accept_encoding)
        conn.endheaders()
        r = conn.getresponse()
        headers = [(k.lower(), v) for k, v in r.getheaders() if k.lower() not in ("date", "server")]
        return r.status, headers, r.read()
    finally:
        conn.close()


def header(headers, name):
    return next((v for k, v in headers if k == name), None)


def unbrotli(body, size):
    lib = ctypes.CDLL(ctypes.util.find_library("brotlidec") or "libbrotlidec.so.1")
    out = ctypes.create_string_buffer(size)
    written = ctypes.c_size_t(size)
    ok = lib.BrotliDecoderDecompress(ctypes.c_size_t(len(body)), body, ctypes.byref(written), out)
    assert ok == 1, "not a brotli stream"
    return out.raw[:written.value]


def decoded(coding, body, size):
    if coding == "gzip":
        return gzip.decompress(body)
    if coding == "br":
        return unbrotli(body, size)
    assert coding is None
    return body


@pytest.fixture(scope="module")
def servers(pg, tmp_path_factory):
    base = dict(os.environ, GZIP_LEVEL="6", CORS_ORIGINS=ORIGIN)
    base["PYTHONPATH"] = os.pathsep.join(p for p in (HOST_DIR, base.get("PYTHONPATH")) if p)
    compressing = dict(KAVU_TILE_GZIP_LEVEL="6", KAVU_TILE_BROTLI_LEVEL="5")
    kinds = {
        "lane": dict(compressing, TILE_FAST_LANE="1"),
        "router": dict(compressing, TILE_FAST_LANE="0"),
        "host gzip": dict(TILE_FAST_LANE="0", KAVU_TILE_GZIP_LEVEL="0", KAVU_TILE_BROTLI_LEVEL="0"),
    }
    started = {}
    try:
        for name, env in kinds.items():
            log_dir = str(tmp_path_factory.mktemp(name.replace(" ", "-")))
            started[name] = AppServer(child_environment(dict(base, **env)), log_dir).start()
        yield started
    finally:
        for server in started.values():
            server.stop()


@pytest.fixture
def cached_tile(servers, redis_db):
    """The tile made once (a miss through the router) and cached: its raw bytes."""
    redis_db.flushall()
    status, _, _ = fetch(servers["router"], TILE_PATH, None)
    assert status == 200
    raw = redis_db.get(TILE_KEY)
    assert raw and len(raw) >= 500, "the sample tile must be large enough to be compressed"
    return raw


@pytest.mark.parametrize("accept_encoding", list(CODINGS))
def test_lane_and_router_answer_a_hit_alike_in_the_coding_asked_for(servers, cached_tile, accept_encoding):
    lane = fetch(servers["lane"], TILE_PATH, accept_encoding)
    router = fetch(servers["router"], TILE_PATH, accept_encoding)
    assert lane == router

    status, headers, body = lane
    assert status == 200
    assert header(headers, "x-cache") == "HIT"
    assert header(headers, "content-encoding") == (CODINGS[accept_encoding] or None)
    assert header(headers, "access-control-allow-origin") == ORIGIN
    assert int(header(headers, "content-length")) == len(body)
    assert decoded(header(headers, "content-encoding"), body, len(cached_tile)) == cached_tile
    if CODINGS[accept_encoding]:
        assert "Accept-Encoding" in header(headers, "vary")
    # Twice the same: the kept body, byte for byte.
    assert fetch(servers["lane"], TILE_PATH, accept_encoding) == lane


@pytest.mark.parametrize("accept_encoding", [None, "gzip", "gzip;q=0"])
def test_the_headers_are_those_the_hosts_gzip_gave(servers, cached_tile, accept_encoding):
    status, headers, body = fetch(servers["lane"], TILE_PATH, accept_encoding)
    ref_status, ref_headers, ref_body = fetch(servers["host gzip"], TILE_PATH, accept_encoding)
    assert (status, headers) == (ref_status, ref_headers)
    coding = header(headers, "content-encoding")
    assert decoded(coding, body, len(cached_tile)) == decoded(coding, ref_body, len(cached_tile))


@pytest.mark.parametrize("path", [TILE_PATH, COMPOSITE_PATH])
@pytest.mark.parametrize("accept_encoding", ["gzip", "br"])
def test_a_miss_and_a_composite_tile_are_compressed_as_a_hit(servers, redis_db, path, accept_encoding):
    redis_db.flushall()
    status, headers, body = fetch(servers["router"], path, accept_encoding)  # made afresh
    assert status == 200 and header(headers, "x-cache") is None
    assert header(headers, "content-encoding") == accept_encoding
    _, plain_headers, plain = fetch(servers["router"], path, None)  # now from the cache
    assert header(plain_headers, "content-encoding") is None
    assert decoded(accept_encoding, body, len(plain)) == plain
    assert fetch(servers["lane"], path, accept_encoding)[2] == fetch(servers["router"], path, accept_encoding)[2]


def test_a_changed_tile_is_answered_with_its_new_bytes(servers, cached_tile, redis_db):
    before = fetch(servers["lane"], TILE_PATH, "gzip")
    changed = cached_tile[:-1] + bytes([cached_tile[-1] ^ 1])
    redis_db.set(TILE_KEY, changed, ex=600)
    for server in ("lane", "router"):
        status, headers, body = fetch(servers[server], TILE_PATH, "gzip")
        assert status == 200 and gzip.decompress(body) == changed, server
    assert gzip.decompress(before[2]) == cached_tile


@pytest.mark.subprocess
@pytest.mark.parametrize("name,value,error", [
    ("KAVU_TILE_GZIP_LEVEL", "six", "ValueError: invalid literal for int() with base 10: 'six'"),
    ("KAVU_TILE_GZIP_LEVEL", "10", "ValueError: KAVU_TILE_GZIP_LEVEL must be a whole number from 0 to 9, not '10'"),
    ("KAVU_TILE_BROTLI_LEVEL", "-1",
     "ValueError: KAVU_TILE_BROTLI_LEVEL must be a whole number from 0 to 11, not '-1'"),
])
def test_a_bad_compression_setting_fails_the_import(run_python, name, value, error):
    proc = run_python("import kavu.tile_gate", env={name: value})
    assert proc.returncode != 0
    assert proc.stderr.rstrip().splitlines()[-1] == error
