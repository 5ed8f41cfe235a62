"""The hot path's own Redis connection: one multiplexed connection per event
loop carries the count and the cache read of every tile request.

What it must never do is hand a reply to the wrong request: requests cut off
by their bound (Redis paused) keep their place, and their late replies are
dropped. Each test here makes many requests with distinct keys at once, over
several rounds, and checks every body against its key. Redis restarted,
Redis with a password, an ACL user and another database, and a server that
lost the counting script are the other cases.
"""
import asyncio
import gc
import logging
import os
import time

import pytest

import sample_data
from services import RedisServer

tile_gate = pytest.importorskip("kavu.tile_gate")

LOGGER = "kavu.tile_gate"
COOLDOWN = 0.3  # TILE_REDIS_COOLDOWN in these tests (1 s by default)
TILE_BOUND = 1.0  # the XYZ route's Redis bound (KAVU_TILE_CACHE_TIMEOUT's default)
SLACK = 0.5  # a loaded machine, beyond the bound
MISS_SLACK = 2.0  # and for a miss, its (empty) tile from the database
CONCURRENT = 24
# Far from the sample data: a miss is an empty tile (204), found quickly.
ORIGIN = sample_data.empty_tile(16, "small")


def tile_keys(n, row=0):
    z, x, y = ORIGIN
    return [(z, x + i, y + row) for i in range(n)]


def body_of(tile):
    """A distinct body per tile, with bytes that are not text."""
    return b"\x1a\x00%d:%d:%d\xff" % tile


def seed(redis_db, tiles):
    for tile in tiles:
        redis_db.set("mvt_v8:plots:%d:%d:%d" % tile, body_of(tile), ex=3600)


@pytest.fixture
def short_cooldown(monkeypatch):
    monkeypatch.setenv("TILE_REDIS_COOLDOWN", str(COOLDOWN))


@pytest.fixture(params=["lane", "router"])
def app(request):
    import app as host
    from http_settings import HttpSettings

    return host.create_app(with_plans=False, http=HttpSettings(), fast_lane=request.param == "lane")


async def ask_all(client_for, app, tiles, round_no):
    """Every tile at once, each from an address of its own (no rate limit is
    reached); gives (tile, status, x-cache, body, seconds) per tile."""

    async def ask(i, tile):
        c = client_for(("127.1.%d.%d" % (round_no, i), 5000), app=app)
        started = time.monotonic()
        r = await c.get("/gis/plots/%d/%d/%d.pbf" % tile)
        return tile, r.status_code, r.headers.get("x-cache"), r.content, time.monotonic() - started

    return await asyncio.gather(*(ask(i, tile) for i, tile in enumerate(tiles)))


def misdelivered(answers):
    """Answers that are neither a miss nor the hit of their own key."""
    return [(tile, status, cached, body) for tile, status, cached, body, _ in answers
            if not (cached is None and status in (200, 204)) and
            not (status == 200 and cached == "HIT" and body == body_of(tile))]


async def test_no_reply_reaches_the_wrong_request_over_paused_rounds(client_for, redis_server, redis_db, app,
                                                                     short_cooldown):
    """Each round: Redis holds every client for PAUSE; the first wave of
    requests is cut off by its bound with its commands written; the second
    wave, sent once the breaker is reset, queues behind their replies and
    must get its own when the pause ends."""
    pause = TILE_BOUND + 0.8
    for round_no in range(2):
        cut_off, behind = tile_keys(CONCURRENT, 2 * round_no), tile_keys(CONCURRENT, 2 * round_no + 1)
        seed(redis_db, cut_off + behind)
        started = time.monotonic()
        redis_server.command("CLIENT", "PAUSE", int(pause * 1000), "ALL")
        first = await ask_all(client_for, app, cut_off, 2 * round_no)
        assert misdelivered(first) == [] and all(a[2] is None for a in first)
        assert max(a[4] for a in first) < TILE_BOUND + MISS_SLACK
        tile_gate.reset_redis_breaker()
        second = await ask_all(client_for, app, behind, 2 * round_no + 1)
        assert misdelivered(second) == []
        if time.monotonic() - started < pause:  # it did queue behind the late replies
            assert all(a[2] == "HIT" for a in second), round_no
            assert max(a[4] for a in second) < TILE_BOUND + SLACK
        await asyncio.sleep(max(0.0, pause - (time.monotonic() - started)) + 0.1)
    # Afterwards every key is served its own bytes on the same connection.
    answers = await ask_all(client_for, app, tile_keys(CONCURRENT, 0), 9)
    assert misdelivered(answers) == [] and all(a[2] == "HIT" for a in answers)


async def test_a_frozen_redis_costs_each_request_one_bound_and_the_late_replies_are_dropped(
        client_for, redis_server, redis_db, app, short_cooldown):
    tiles = tile_keys(8)
    seed(redis_db, tiles)
    assert misdelivered(await ask_all(client_for, app, tiles, 0)) == []
    redis_server.pause()  # SIGSTOP: the requests' writes are taken in by the kernel, never answered
    try:
        answers = await ask_all(client_for, app, tiles, 1)
    finally:
        redis_server.resume()
    assert [a[2] for a in answers] == [None] * len(tiles)
    assert max(a[4] for a in answers) < TILE_BOUND + MISS_SLACK
    await asyncio.sleep(COOLDOWN)
    for round_no in (2, 3):
        answers = await ask_all(client_for, app, tiles, round_no)
        assert misdelivered(answers) == []
    assert all(a[2] == "HIT" for a in answers)


def own_connections(redis_db):
    """The ids of the connections whose last command was a hit's (on a hit
    only the module's own connection is used)."""
    return [c["id"] for c in redis_db.client_list() if c["cmd"] in ("evalsha", "eval", "get")]


async def test_a_connection_that_heard_nothing_for_the_socket_time_out_is_replaced(
        client_for, redis_server, redis_db, app, short_cooldown, monkeypatch):
    """A connection whose server (or the network to it) went silent is given
    up once it has owed replies for the client's socket time-out (5 s,
    shortened here): the next request that may use Redis opens another."""
    pool = tile_gate.redis_client.connection_pool
    monkeypatch.setattr(pool, "connection_kwargs", dict(pool.connection_kwargs, socket_timeout=0.4))
    tiles = tile_keys(2)
    seed(redis_db, tiles)
    assert all(a[2] == "HIT" for a in await ask_all(client_for, app, tiles, 50))
    gc.collect()  # the connections of earlier tests' closed loops are closed with their transports
    before = own_connections(redis_db)
    assert len(before) == 1
    redis_server.pause()
    try:
        await ask_all(client_for, app, tiles[:1], 51)  # cut off: its replies are owed
        await asyncio.sleep(COOLDOWN + 0.1)
        await ask_all(client_for, app, tiles[:1], 52)  # the probe: the silent connection is replaced
    finally:
        redis_server.resume()
    tile_gate.reset_redis_breaker()
    answers = await ask_all(client_for, app, tiles, 53)
    assert misdelivered(answers) == [] and all(a[2] == "HIT" for a in answers)
    gc.collect()
    after = own_connections(redis_db)
    assert len(after) == 1 and after != before


async def test_a_restarted_redis_is_reconnected_before_the_next_request(client_for, redis_server, redis_db, app,
                                                                       caplog):
    tiles = tile_keys(4)
    seed(redis_db, tiles)
    assert all(a[2] == "HIT" for a in await ask_all(client_for, app, tiles, 0))
    redis_server.restart()  # the same port, no data; the idle connection is closed by the server
    seed(redis_db, tiles)
    caplog.clear()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        answers = await ask_all(client_for, app, tiles, 1)
    assert misdelivered(answers) == [] and all(a[2] == "HIT" for a in answers)
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == []
    # The script is gone with the old server: counted by EVAL, then known again.
    assert redis_db.get("rate_limit:gis:127.1.1.0") == b"1"


RENDERED = sample_data.known_tile(16, "plots", "small")

# (request, its tile, what the server sees after SCRIPT FLUSH): the count, the tile and
# the layer's generation in one write, then EVAL of the count; a miss then writes its
# tile with the fenced script, EVALSHA and then EVAL.
FLUSHED_SCRIPT_CASES = [
    ("hit", tile_keys(1)[0], ["EVALSHA", "GET", "GET", "EVAL"]),
    ("miss", RENDERED, ["EVALSHA", "GET", "GET", "EVAL", "EVALSHA", "EVAL"]),
]


@pytest.mark.parametrize("case,tile,commands", FLUSHED_SCRIPT_CASES, ids=[c[0] for c in FLUSHED_SCRIPT_CASES])
async def test_a_flushed_script_is_run_by_eval_on_the_own_connection(client_for, redis_server, redis_db, app,
                                                                     case, tile, commands):
    key = "mvt_v8:plots:%d:%d:%d" % tile
    address = ("127.1.20.1", 5000)
    path = "/gis/plots/%d/%d/%d.pbf" % tile
    redis_db.set(key, body_of(tile), ex=3600)
    first = await client_for(address, app=app).get(path)
    if case == "miss":
        redis_db.delete(key)
    redis_server.command("SCRIPT", "FLUSH")
    seen = []
    with redis_db.monitor() as watch:
        second = await client_for(address, app=app).get(path)
        redis_db.echo("monitor-end")
        for entry in watch.listen():
            if "monitor-end" in entry["command"]:
                break
            if entry.get("client_type") != "lua":  # not the script's own commands
                seen.append((entry["command"].split(" ")[:2], entry.get("client_address"), entry.get("client_port")))
    assert first.headers.get("x-cache") == "HIT"
    assert [c[0][0] for c in seen] == commands
    assert seen[1][0][1] == key
    assert len({c[1:] for c in seen}) == 1  # all on the one connection
    assert redis_db.get("rate_limit:gis:127.1.20.1") == b"2"
    if case == "hit":
        assert second.headers.get("x-cache") == "HIT" and second.content == body_of(tile)
    else:
        assert second.status_code == 200 and second.headers.get("x-cache") is None
        assert second.content and redis_db.get(key) == second.content


# ---- a Redis with a password, an ACL user and another database ------------------------

CHILD = """
    import asyncio, json, redis
    import httpx
    from fastapi import FastAPI
    import kavu.tile_gate as tg

    async def main():
        app = tg.tile_fast_lane(FastAPI()) if {lane!r} else FastAPI()
        (app.app if {lane!r} else app).include_router(tg.tileGate)
        seeder = redis.Redis(port={port}, db={db}, username={user!r}, password={password!r})
        seeder.set("mvt_v8:plots:{z}:{x}:{y}", b"\\x1aseeded", ex=60)
        seeder.delete("rate_limit:gis:127.0.0.9")  # the window of an earlier case may still run
        async with httpx.AsyncClient(transport=httpx.ASGITransport(app=app, client=("127.0.0.9", 5000)),
                                     base_url="http://testserver") as c:
            r = await c.get("/gis/plots/{z}/{x}/{y}.pbf")
        own = [line for line in seeder.client_list() if line["cmd"] in ("evalsha", "eval", "get")]
        print(json.dumps({{"status": r.status_code, "cache": r.headers.get("x-cache"),
                          "body": r.content.decode("latin-1"), "count": seeder.get("rate_limit:gis:127.0.0.9").decode(),
                          "own": [(line["user"], line["db"]) for line in own]}}))

    asyncio.run(main())
"""


@pytest.fixture(scope="module")
def locked_redis():
    """A Redis of its own whose default user needs a password and that has a
    second user, "tiles", with a password of its own."""
    server = RedisServer().start()
    try:
        server.command("ACL", "SETUSER", "tiles", "on", ">tiles-secret", "~*", "&*", "+@all")
        server.command("CONFIG", "SET", "requirepass", "default-secret")
        yield server
    finally:
        server.stop()


@pytest.mark.subprocess
@pytest.mark.parametrize("lane", [True, False], ids=["lane", "router"])
@pytest.mark.parametrize("user, password, db", [(None, "default-secret", 0), ("tiles", "tiles-secret", 3)],
                         ids=["password", "acl user, db 3"])
def test_the_connection_authenticates_and_selects_as_redis_py_does(run_python, locked_redis, lane, user, password,
                                                                   db):
    import json

    z, x, y = ORIGIN
    env = {"REDIS_HOST": "127.0.0.1", "REDIS_PORT": str(locked_redis.port), "REDIS_DB": str(db),
           "REDIS_PASSWORD": password, "REDIS_USERNAME": user}
    proc = run_python(CHILD.format(lane=lane, port=locked_redis.port, db=db, user=user, password=password,
                                   z=z, x=x, y=y), env=env)
    assert proc.returncode == 0, proc.stderr
    got = json.loads(proc.stdout.splitlines()[-1])
    assert got["status"] == 200 and got["cache"] == "HIT" and got["body"] == "\x1aseeded"
    assert got["count"] == "1"  # counted in the configured database
    assert got["own"] == [[user or "default", str(db)]]


# ---- a host's own client --------------------------------------------------------------


class RecordingClient(object):
    """A host's own client: redis-py's, with each command it is asked for recorded."""

    def __init__(self, inner, calls):
        self.inner, self.calls = inner, calls

    def __getattr__(self, name):
        attribute = getattr(self.inner, name)
        if not callable(attribute):
            return attribute

        def called(*args, **kwargs):
            self.calls.append((name,) + args[:1] + args[2:3])
            return attribute(*args, **kwargs)

        return called


async def test_a_host_that_replaced_redis_client_gets_the_count_through_its_own(
        client_for, redis_server, redis_db, app, monkeypatch):
    import redis.asyncio

    calls = []
    inner = redis.asyncio.Redis(host=redis_server.host, port=redis_server.port)
    monkeypatch.setattr(tile_gate, "redis_client", RecordingClient(inner, calls))
    tiles = tile_keys(2)
    seed(redis_db, tiles)
    redis_server.command("SCRIPT", "FLUSH")  # the host's client is asked for EVAL too
    try:
        answers = await ask_all(client_for, app, tiles, 30)
    finally:
        await inner.aclose()
    assert misdelivered(answers) == [] and all(a[2] == "HIT" for a in answers)
    counted = sorted(c for c in calls if c[0] in ("evalsha", "eval"))
    assert [c[0] for c in counted] == ["eval", "eval", "evalsha", "evalsha"]
    assert sorted(c[2] for c in counted if c[0] == "eval") == ["rate_limit:gis:127.1.30.0", "rate_limit:gis:127.1.30.1"]
    assert redis_db.get("rate_limit:gis:127.1.30.0") == b"1"


# ---- TLS ----------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def tls_redis():
    """A Redis that also listens for TLS, with a certificate for 127.0.0.1
    signed by a throwaway authority; gives (server, TLS port, CA file)."""
    import pathlib
    import shutil
    import subprocess
    import tempfile

    from services import free_port

    if shutil.which("openssl") is None:
        pytest.skip("openssl is not installed")
    # Readable by the server's account: pytest's own temporary folders are not.
    d = pathlib.Path(tempfile.mkdtemp(prefix="kavu-tls-"))
    os.chmod(str(d), 0o755)
    ca, ca_key, cert, key = (str(d / n) for n in ("ca.crt", "ca.key", "redis.crt", "redis.key"))

    def openssl(*args):
        subprocess.run(("openssl",) + args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    # Extensions that a strict verifier (CPython 3.13's default) asks for.
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=kavu test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            "-keyout", ca_key, "-out", ca)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", key,
            "-out", str(d / "redis.csr"))
    (d / "san.cnf").write_text("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                               "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n"
                               "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid,issuer\n")
    openssl("x509", "-req", "-in", str(d / "redis.csr"), "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
            "-days", "2", "-extfile", str(d / "san.cnf"), "-out", cert)
    for f in (cert, key, ca):
        os.chmod(f, 0o644)
    tls_port = free_port()
    server = None
    try:
        server = RedisServer(extra_args=["--tls-port", str(tls_port), "--tls-cert-file", cert, "--tls-key-file", key,
                                         "--tls-ca-cert-file", ca, "--tls-auth-clients", "no"]).start()
        yield server, tls_port, ca
    finally:
        if server is not None:
            server.stop()
        shutil.rmtree(str(d), ignore_errors=True)


async def test_a_tls_client_gets_a_tls_connection(client_for, tls_redis, app, monkeypatch):
    """A client whose pool makes TLS connections (as redis-py makes them for a
    rediss:// address) gets its count and read over TLS too."""
    import redis
    from redis.asyncio.connection import SSLConnection

    server, tls_port, ca = tls_redis
    pool = tile_gate.redis_client.connection_pool
    monkeypatch.setattr(pool, "connection_class", SSLConnection)
    monkeypatch.setattr(pool, "connection_kwargs", dict(pool.connection_kwargs, host="127.0.0.1", port=tls_port,
                                                        ssl_ca_certs=ca))
    plain = redis.Redis(host=server.host, port=server.port)
    plain.flushall()
    tiles = tile_keys(3)
    seed(plain, tiles)
    answers = await ask_all(client_for, app, tiles, 40)
    assert misdelivered(answers) == [] and all(a[2] == "HIT" for a in answers)
    assert plain.get("rate_limit:gis:127.1.40.2") == b"1"
    plain.close()
