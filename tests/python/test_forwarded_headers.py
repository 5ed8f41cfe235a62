"""Whose address the rate limit counts when a proxy forwards the client's.

uvicorn runs here as it runs behind a load balancer: forwarded headers are
trusted from one address (the balancer's, 127.0.0.2 here) and from no other.
A request's source address is chosen by binding the client socket, and the
Redis counter that moved shows which address the service took for the client.
"""

import asyncio
import os
import sys

import pytest

import sample_data
from app_server import ServerProcess

HOST_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "host")
BALANCER = "127.0.0.2"
FORWARDED_CLIENT = "10.77.0.1"


@pytest.fixture(scope="module")
def proxied_app(pg, tmp_path_factory):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (HOST_DIR, env.get("PYTHONPATH")) if p)
    server = ServerProcess(
        "uvicorn-proxied", [sys.executable, "-m", "uvicorn", "app:app", "--host", "127.0.0.1",
                            "--port", "{PORT}", "--no-access-log", "--log-level", "warning",
                            "--proxy-headers", "--forwarded-allow-ips", BALANCER],
        env, str(tmp_path_factory.mktemp("uvicorn")))
    server.start().wait_ready(90.0)
    try:
        yield server.port
    finally:
        server.stop()


async def _get_from(port, source, path, headers):
    reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0))
    try:
        extra = "".join("%s: %s\r\n" % kv for kv in headers.items())
        writer.write(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%sConnection: close\r\n\r\n"
                      % (path, extra)).encode("latin-1"))
        status_line = await reader.readline()
        await reader.read()
        return int(status_line.split()[1])
    finally:
        writer.close()


@pytest.mark.parametrize("source, headers, counted", [
    # the balancer's forwarded address is the client
    (BALANCER, {"X-Forwarded-For": FORWARDED_CLIENT}, FORWARDED_CLIENT),
    # the right-most entry is the one the balancer appended
    (BALANCER, {"X-Forwarded-For": "10.66.0.9, " + FORWARDED_CLIENT}, FORWARDED_CLIENT),
    # anyone else claiming an address is counted under its own
    ("127.0.0.3", {"X-Forwarded-For": FORWARDED_CLIENT}, "127.0.0.3"),
    ("127.0.0.3", {}, "127.0.0.3"),
    (BALANCER, {}, BALANCER),
])
async def test_forwarded_address_is_trusted_from_the_balancer_only(proxied_app, redis_db, source,
                                                                   headers, counted):
    z, x, y = sample_data.empty_tile(14, "small")
    status = await _get_from(proxied_app, source, "/gis/plots/%d/%d/%d.pbf" % (z, x, y), headers)
    assert status == 204
    assert [k.decode() for k in redis_db.keys("rate_limit:*")] == ["rate_limit:gis:" + counted]


async def test_a_client_cannot_escape_its_limit_by_changing_the_header(proxied_app, redis_db):
    redis_db.set("rate_limit:gis:127.0.0.3", 40, ex=10)  # this client's second is used up
    z, x, y = sample_data.empty_tile(14, "small")
    path = "/gis/plots/%d/%d/%d.pbf" % (z, x, y)
    codes = [await _get_from(proxied_app, "127.0.0.3", path, {"X-Forwarded-For": "10.88.0.%d" % (i + 1)})
             for i in range(3)]
    assert codes == [429] * 3
    assert redis_db.keys("rate_limit:*") == [b"rate_limit:gis:127.0.0.3"]
