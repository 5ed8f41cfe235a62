"""The access log of host/access_log.py: uvicorn's lines, written in batches.

In process, AccessLog and uvicorn's own logger, both configured by uvicorn's
logging config onto streams of their own, are given the same calls: the text
written is the same, AccessLog's once the loop's turn ends. Then through real
HTTP: host/uvicorn_cli.py serving a small app on both parsers, with the
batches and without (KAVU_ACCESS_LOG_BATCH=0), answers the same requests with
the same access lines in the same order.
"""

import asyncio
import copy
import io
import logging
import logging.config
import os
import re
import socket
import sys
import time

import pytest

import app_server

HOST_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "host")
sys.path.insert(0, HOST_DIR)

from access_log import AccessLog  # noqa: E402

# (client_addr, method, full_path, http_version, status_code) as uvicorn passes them
CALLS = [
    ("127.0.0.1:50000", "GET", "/gis/plots/16/39000/31000.pbf", "1.1", 200),
    ("127.0.0.9:123", "HEAD", "/gis/plots/bbox/?minx=1&miny=2", "1.1", 204),
    ("[::1]:8", "POST", "/gis/cache/invalidate/plots", "1.0", 401),
    ("127.0.0.1:1", "GET", "/gis/nosuch/16/0/0.pbf", "1.1", 429),
    ("127.0.0.1:2", "GET", "/%C3%A9t%C3%A9", "1.1", 500),
    ("127.0.0.1:3", "GET", "/odd", "1.1", 299),  # no phrase
]


def configured(name, stream, **access_formatter):
    from uvicorn.config import LOGGING_CONFIG
    config = copy.deepcopy(LOGGING_CONFIG)
    config["formatters"]["access"]["use_colors"] = False
    config["formatters"]["access"].update(access_formatter)
    config["handlers"]["access"]["stream"] = stream
    config["loggers"] = {name: dict(config["loggers"]["uvicorn.access"])}
    config["disable_existing_loggers"] = False
    logging.config.dictConfig(config)
    return logging.getLogger(name)


@pytest.mark.parametrize("fmt,colours", [
    (None, False),
    (None, True),  # on a terminal
    ('%(client_addr)s "%(request_line)s" %(status_code)s', False),  # another format: passed to the logger
])
async def test_the_same_text_as_uvicorns_logger_written_once_the_turn_ends(fmt, colours):
    extra = {"use_colors": colours}
    if fmt is not None:
        extra["fmt"] = fmt
    theirs, ours = io.StringIO(), io.StringIO()
    reference = configured("test.access.reference", theirs, **extra)
    log = AccessLog.for_loop(configured("test.access.batched", ours, **extra), asyncio.get_event_loop())
    for call in CALLS:
        reference.info('%s - "%s %s HTTP/%s" %d', *call)
        log.info('%s - "%s %s HTTP/%s" %d', *call)
    if fmt is None:
        assert ours.getvalue() == ""  # batched until the turn ends
    await asyncio.sleep(0)
    assert ours.getvalue() == theirs.getvalue()
    assert theirs.getvalue().count("\n") == len(CALLS)
    assert ("\x1b[" in theirs.getvalue()) == colours


async def test_a_disabled_level_writes_nothing():
    stream = io.StringIO()
    logger = configured("test.access.quiet", stream)
    logger.setLevel(logging.WARNING)
    log = AccessLog.for_loop(logger, asyncio.get_event_loop())
    log.info('%s - "%s %s HTTP/%s" %d', *CALLS[0])
    await asyncio.sleep(0)
    assert stream.getvalue() == ""


APP = '''
async def app(scope, receive, send):
    if scope["type"] != "http":
        return
    status = int(scope["path"].strip("/") or 200)
    body = b"" if status == 204 else b"ok"
    await send({"type": "http.response.start", "status": status,
                "headers": [(b"content-length", str(len(body)).encode())]})
    await send({"type": "http.response.body", "body": body})
'''

PATHS = ["/200", "/404?q=1&r=%20", "/204", "/500", "/200"]


def served_lines(tmp_path, http, batch):
    (tmp_path / "log_app.py").write_text(APP)
    env = dict(os.environ, KAVU_ACCESS_LOG_BATCH=batch)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (HOST_DIR, env.get("PYTHONPATH")) if p)
    name = "uvicorn-log-%s-%s" % (http, batch)
    server = app_server.ServerProcess(
        name, [sys.executable, os.path.join(HOST_DIR, "uvicorn_cli.py"), "log_app:app", "--app-dir", str(tmp_path),
               "--host", "127.0.0.1", "--port", "{PORT}", "--http", http, "--access-log", "--log-level", "info"],
        env, str(tmp_path))
    server.start().wait_ready(60.0)
    try:
        s = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        for path in PATHS:  # one connection, one request after the other
            s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % path).encode())
            got = b""
            while not got.endswith(b"\r\n\r\n" if path == "/204" else b"ok"):
                part = s.recv(65536)
                assert part, "the server closed the connection"
                got += part
        s.close()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with open(server.log_path) as f:
                lines = [line for line in f.read().splitlines() if ' - "GET ' in line]
            if len(lines) >= len(PATHS):
                break
            time.sleep(0.05)
    finally:
        server.stop()
    # The client's port is the one thing that differs between the two servers.
    return [re.sub(r"127\.0\.0\.1:\d+", "127.0.0.1:PORT", line) for line in lines]


@pytest.mark.parametrize("http", ["httptools", "h11"])
def test_a_served_app_logs_the_same_lines_with_and_without_batches(tmp_path, http):
    if http == "httptools":
        pytest.importorskip("httptools")
    batched = served_lines(tmp_path, http, "1")
    unbatched = served_lines(tmp_path, http, "0")
    assert batched == unbatched
    assert len(batched) == len(PATHS)
    assert batched[1] == 'INFO:     127.0.0.1:PORT - "GET /404?q=1&r=%20 HTTP/1.1" 404 Not Found'
