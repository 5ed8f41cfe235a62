"""BinaryRedisCache and the guarded cache access of kavu.tile_gate, on a real Redis.

What is stored is read back through a separate raw connection
(redis_server.command), so key layout, values and TTLs are checked on the
server itself. Faults are real: the server stopped, or frozen (SIGSTOP) so
that it accepts connections and never answers.
"""

import asyncio
import logging
import time

import pytest
import redis
import redis.asyncio
from redis.asyncio.retry import Retry
from redis.backoff import NoBackoff

tg = pytest.importorskip("kavu.tile_gate")

LOGGER = "kavu.tile_gate"
NOT_UTF8 = bytes(range(256)) + b"\xff\xfe\x00\x80\xc3\x28" + b"\x1a\x0b\x0a\x04plots\x78\x02"


def own_client(server, **kwargs):
    """An asyncio client of the test server that gives up at the first failure."""
    return redis.asyncio.Redis(host=server.host, port=server.port, db=0,
                               retry=Retry(NoBackoff(), 0), **kwargs)


def warnings_of(caplog):
    return [r for r in caplog.records if r.name == LOGGER and r.levelno >= logging.WARNING]


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    return caplog


# ---------------------------------------------------------------------------
# BinaryRedisCache on a running server


async def test_bytes_that_are_not_utf8_round_trip(redis_server):
    with pytest.raises(UnicodeDecodeError):
        NOT_UTF8.decode("utf-8")
    assert await tg.cache.set("plots:16:34116:31132", NOT_UTF8) is None
    got = await tg.cache.get("plots:16:34116:31132")
    assert type(got) is bytes
    assert got == NOT_UTF8
    assert redis_server.command("GET", "mvt_v8:plots:16:34116:31132") == NOT_UTF8


@pytest.mark.parametrize("ttl_args,expected_ttl", [
    ({}, 3600),
    ({"ttl": 1800}, 1800),
    ({"ttl": 7200}, 7200),
    ({"ttl": 5}, 5),
])
async def test_set_writes_with_a_time_to_live(redis_server, ttl_args, expected_ttl):
    await tg.cache.set("lgas:8:133:121", b"\x1a\x00", **ttl_args)
    ttl = redis_server.command("TTL", "mvt_v8:lgas:8:133:121")
    assert expected_ttl - 2 <= ttl <= expected_ttl


async def test_set_replaces_the_value_and_resets_the_time_to_live(redis_server):
    await tg.cache.set("k", b"old", 60)
    await tg.cache.set("k", b"new")
    assert redis_server.command("GET", "mvt_v8:k") == b"new"
    assert 3598 <= redis_server.command("TTL", "mvt_v8:k") <= 3600


@pytest.mark.parametrize("namespace_args,key,full_key", [
    ({"namespace": "mvt_v8"}, "plots:10:5:7", "mvt_v8:plots:10:5:7"),
    ({"namespace": "mvt_v8"}, "", "mvt_v8:"),
    ({"namespace": "mvt_v8"}, "bbox:7.4:8.9:7.5:9.0:4326", "mvt_v8:bbox:7.4:8.9:7.5:9.0:4326"),
    ({"namespace": "mvt_v8"}, "centroid:lgas", "mvt_v8:centroid:lgas"),
    ({}, "plots:1:0:0", "mvt:plots:1:0:0"),
    ({}, "", "mvt:"),
    ({"namespace": "x:y"}, ":a::b:", "x:y::a::b:"),
    ({"namespace": ""}, "k", ":k"),
])
async def test_key_layout_on_the_server(redis_server, namespace_args, key, full_key):
    c = tg.BinaryRedisCache(tg.redis_client, **namespace_args)
    assert c._make_key(key) == full_key
    await c.set(key, b"payload", ttl=60)
    assert redis_server.command("KEYS", "*") == [full_key.encode()]
    assert await c.get(key) == b"payload"
    assert await c.delete(key) is None
    assert redis_server.command("KEYS", "*") == []


def test_constructor_stores_client_and_namespace_only():
    client = redis.asyncio.Redis(host="127.0.0.1", port=1)  # never contacted
    c = tg.BinaryRedisCache(client, "ns")
    assert c.redis is client and c.namespace == "ns"
    assert list(vars(c)) == ["redis", "namespace"]
    d = tg.BinaryRedisCache(redis_client=client)
    assert d.namespace == "mvt"
    assert d._make_key(12) == "mvt:12"
    assert d._make_key(key="a") == "mvt:a"


@pytest.mark.subprocess
def test_a_key_that_is_no_utf8_text_raises_in_python(run_python):
    # A lone surrogate has no UTF-8 form; the error must come out as a Python
    # exception (in a child interpreter: it once aborted the process).
    proc = run_python("""
        import asyncio
        from kavu import tile_gate
        for call in (lambda: tile_gate.cache._make_key("\\ud800"),
                     lambda: asyncio.run(tile_gate.cache.get("\\ud800"))):
            try:
                call()
            except Exception as e:
                print(type(e).__name__)
        print("alive")
    """)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.split()[-3:] == ["RuntimeError", "RuntimeError", "alive"], proc.stdout


async def test_missing_key_reads_none_and_delete_of_missing_key_is_none(redis_server):
    assert await tg.cache.get("plots:16:1:1") is None
    assert await tg.cache.delete("plots:16:1:1") is None
    await tg.cache.set("present", b"", ttl=60)
    assert await tg.cache.get("present") == b""  # an empty value is not a miss


async def test_delete_removes_only_its_own_key(redis_server):
    await tg.cache.set("plots:16:1:1", b"a", ttl=60)
    await tg.cache.set("plots:16:1:2", b"b", ttl=60)
    redis_server.command("SET", "plots:16:1:1", "outside the namespace")
    assert await tg.cache.delete("plots:16:1:1") is None
    assert await tg.cache.get("plots:16:1:1") is None
    assert redis_server.command("GET", "mvt_v8:plots:16:1:2") == b"b"
    assert redis_server.command("GET", "plots:16:1:1") == b"outside the namespace"


def data_commands(server):
    """Calls per data command since the last CONFIG RESETSTAT (connection set-up left out)."""
    counts = {}
    for line in server.command("INFO", "commandstats").decode().splitlines():
        if line.startswith("cmdstat_"):
            name, stats = line[len("cmdstat_"):].split(":", 1)
            counts[name] = int(dict(kv.split("=") for kv in stats.split(","))["calls"])
    setup = ("client", "hello", "info", "config", "ping", "select", "auth")
    return {k: v for k, v in counts.items() if k.split("|")[0] not in setup}


async def test_each_call_is_one_redis_command(redis_server):
    await tg.cache.get("warm-up")
    redis_server.command("CONFIG", "RESETSTAT")
    await tg.cache.set("k", b"v", 60)
    await tg.cache.set("k", b"v")
    await tg.cache.get("k")
    await tg.cache.get("missing")
    await tg.cache.delete("k")
    await tg.safe_cache_set("k", b"v", 60)
    await tg.safe_cache_get("k")
    assert data_commands(redis_server) == {"set": 3, "get": 3, "del": 1}


async def test_server_error_reply_propagates(redis_server):
    # A negative expiry is refused by the server itself.
    with pytest.raises(redis.exceptions.ResponseError):
        await tg.cache.set("k", b"v", ttl=-5)
    assert redis_server.command("EXISTS", "mvt_v8:k") == 0


@pytest.mark.parametrize("call", [
    lambda c: c.get("plots:10:5:7"),
    lambda c: c.set("plots:10:5:7", b"\x00\xff", 60),
    lambda c: c.delete("plots:10:5:7"),
], ids=["get", "set", "delete"])
async def test_stopped_redis_raises_the_clients_connection_error(redis_server, call):
    client = own_client(redis_server)
    try:
        c = tg.BinaryRedisCache(client, namespace="mvt_v8")
        await c.get("warm-up")  # a pooled connection to the live server first
        redis_server.stop()
        with pytest.raises(redis.exceptions.ConnectionError):
            await call(c)
    finally:
        await client.connection_pool.disconnect()


# ---------------------------------------------------------------------------
# safe_cache_get / safe_cache_set


async def test_safe_get_and_set_on_a_running_server(redis_server, logs):
    assert await tg.safe_cache_set("plots:10:5:7", NOT_UTF8, 1800) is None
    assert redis_server.command("GET", "mvt_v8:plots:10:5:7") == NOT_UTF8
    assert 1798 <= redis_server.command("TTL", "mvt_v8:plots:10:5:7") <= 1800
    assert await tg.safe_cache_get("plots:10:5:7") == NOT_UTF8
    assert await tg.safe_cache_get("plots:10:5:8") is None
    assert await tg.safe_cache_get("plots:10:5:7", timeout=2.0) == NOT_UTF8
    assert warnings_of(logs) == []


async def test_safe_get_with_redis_stopped_is_a_miss_with_one_warning(redis_server, logs):
    redis_server.stop()
    assert await tg.safe_cache_get("plots:10:5:7") is None
    [w] = warnings_of(logs)
    assert w.levelno == logging.WARNING
    assert w.getMessage().startswith("Cache get failed for plots:10:5:7: ")


async def test_safe_set_with_redis_stopped_raises_nothing_and_warns_once(redis_server, logs):
    redis_server.stop()
    assert await tg.safe_cache_set("plots:10:5:7", b"\x1a\x02", 1800) is None
    [w] = warnings_of(logs)
    assert w.levelno == logging.WARNING
    assert w.getMessage().startswith("Cache set failed for plots:10:5:7: ")
    assert len(w.getMessage()) > len("Cache set failed for plots:10:5:7: ")  # the error's text


async def test_safe_get_warning_carries_the_error_text(redis_server, logs, monkeypatch):
    # A client that fails at once, so the read fails before the time-out.
    client = own_client(redis_server)
    monkeypatch.setattr(tg, "cache", tg.BinaryRedisCache(client, namespace="mvt_v8"))
    try:
        redis_server.stop()
        with pytest.raises(redis.exceptions.ConnectionError) as raised:
            await tg.cache.get("plots:10:5:7")
        assert await tg.safe_cache_get("plots:10:5:7", timeout=5.0) is None
    finally:
        await client.connection_pool.disconnect()
    [w] = warnings_of(logs)
    assert w.getMessage() == "Cache get failed for plots:10:5:7: %s" % raised.value


@pytest.mark.parametrize("timeout", [0.3, 0.5])
async def test_stalled_redis_read_times_out_with_a_bare_warning(redis_server, logs, timeout):
    await tg.cache.set("plots:10:5:7", b"tile", 60)
    redis_server.pause()
    started = time.monotonic()
    assert await tg.safe_cache_get("plots:10:5:7", timeout=timeout) is None
    elapsed = time.monotonic() - started
    assert elapsed < 5 * timeout  # it did not wait for the client's own 5 s time-out
    [w] = warnings_of(logs)
    assert w.getMessage() == "Cache get failed for plots:10:5:7: "
    redis_server.resume()
    assert await tg.safe_cache_get("plots:10:5:7") == b"tile"  # nothing carried over


async def test_stall_from_a_busy_server_also_times_out(redis_server, logs):
    busy = redis_server.debug_sleep(1)
    for _ in range(100):  # until the server is inside DEBUG SLEEP
        if not redis_server.ping(timeout=0.05):
            break
    else:
        pytest.fail("the server never got busy")
    assert await tg.safe_cache_get("centroid:lgas", timeout=0.3) is None
    [w] = warnings_of(logs)
    assert w.getMessage() == "Cache get failed for centroid:lgas: "
    busy.join(10)


async def test_cancellation_passes_through_safe_get(redis_server, logs):
    redis_server.pause()
    task = asyncio.ensure_future(tg.safe_cache_get("plots:10:5:7", timeout=30))
    await asyncio.sleep(0.2)
    assert not task.done()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert task.cancelled()
    assert warnings_of(logs) == []


async def test_cancellation_passes_through_safe_set(redis_server, logs):
    redis_server.pause()
    task = asyncio.ensure_future(tg.safe_cache_set("plots:10:5:7", b"x", 60))
    await asyncio.sleep(0.2)
    assert not task.done()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert warnings_of(logs) == []


@pytest.mark.parametrize("args,kwargs", [
    (("plots:10:5:7", b"x"), {}),
    (("plots:10:5:7",), {"value": b"x"}),
    ((), {"key": "plots:10:5:7", "value": b"x"}),
])
def test_safe_set_requires_a_time_to_live(args, kwargs):
    with pytest.raises(TypeError):
        tg.safe_cache_set(*args, **kwargs)


async def test_safe_calls_take_keywords(redis_server, logs):
    await tg.safe_cache_set(key="k", value=b"v", ttl=100)
    assert await tg.safe_cache_get(key="k", timeout=1.0) == b"v"
    assert 98 <= redis_server.command("TTL", "mvt_v8:k") <= 100
    assert warnings_of(logs) == []


@pytest.mark.subprocess
def test_the_cache_and_client_live_as_long_as_the_module_holds_them(run_python):
    """The service keeps no reference of its own to what its start-up made:
    dropped from the module, the cache, its class with its functions, the
    guarded calls and the client are freed (a reference held in C++ would keep
    them past the interpreter's clean-up at exit)."""
    proc = run_python("""
        import gc
        import weakref

        from kavu import tile_gate

        names = ("cache", "BinaryRedisCache", "safe_cache_get", "safe_cache_set", "redis_client")
        held = {name: weakref.ref(getattr(tile_gate, name)) for name in names}
        for name in names:
            setattr(tile_gate, name, None)
        gc.collect()
        print(sorted(name for name, ref in held.items() if ref() is not None))
    """, check=True)
    assert proc.stdout.splitlines()[-1] == "[]"
