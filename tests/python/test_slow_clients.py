"""Slow clients against uvicorn with host/http_protocol.py's bounds (host/uvicorn_cli.py),
on both of uvicorn's HTTP parsers, over real loopback sockets.

The bounds are shortened through their settings (KAVU_HEADER_TIMEOUT and
KAVU_SEND_TIMEOUT of 1 s). The app answers /small with a few bytes and /big
with more than the kernel's socket buffers hold, so that an unread answer
stays in the worker's own write buffer.
"""

import os
import socket
import sys
import time

import pytest

import app_server

HOST_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "host")
BOUND = 1.0
SLACK = 1.5
BIG = 24 * 1024 * 1024

APP = '''
async def app(scope, receive, send):
    if scope["type"] != "http":
        return
    body = b"x" * %d if scope["path"] == "/big" else b"ok"
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-length", str(len(body)).encode())]})
    await send({"type": "http.response.body", "body": body})
''' % BIG


@pytest.fixture(scope="module", params=["httptools", "h11"])
def bounded_server(request, tmp_path_factory):
    if request.param == "httptools":
        pytest.importorskip("httptools")
    d = tmp_path_factory.mktemp("slow")
    (d / "slow_app.py").write_text(APP)
    env = dict(os.environ, KAVU_HEADER_TIMEOUT=str(BOUND), KAVU_SEND_TIMEOUT=str(BOUND))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (HOST_DIR, env.get("PYTHONPATH")) if p)
    server = app_server.ServerProcess(
        "uvicorn-slow-" + request.param,
        [sys.executable, os.path.join(HOST_DIR, "uvicorn_cli.py"), "slow_app:app", "--app-dir", str(d),
         "--host", "127.0.0.1", "--port", "{PORT}", "--http", request.param, "--timeout-keep-alive", "30",
         "--no-access-log", "--log-level", "warning"], env, str(d))
    server.start().wait_ready(60.0)
    server.http = request.param
    yield server
    server.stop()


def connect(server, rcvbuf=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect(("127.0.0.1", server.port))
    s.settimeout(10)
    return s


def request(path):
    return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path).encode()


class Answers(object):
    """Answers read one after another off a kept-alive connection."""

    def __init__(self, s):
        self.s, self.data = s, b""

    def _fill(self):
        chunk = self.s.recv(1 << 20)
        assert chunk, "closed with %d bytes of an answer read" % len(self.data)
        self.data += chunk

    def next(self):
        while b"\r\n\r\n" not in self.data:
            self._fill()
        head, self.data = self.data.split(b"\r\n\r\n", 1)
        lines = head.split(b"\r\n")
        length = int(next(v for k, _, v in (line.partition(b":") for line in lines[1:])
                          if k.lower() == b"content-length"))
        while len(self.data) < length:
            self._fill()
        body, self.data = self.data[:length], self.data[length:]
        return lines[0], body


def closed_within(s, seconds):
    """Seconds until the server closed the connection, None if it stayed open that long."""
    started = time.monotonic()
    s.settimeout(seconds)
    try:
        while True:
            if not s.recv(1 << 20):
                return time.monotonic() - started
    except socket.timeout:
        return None
    except ConnectionResetError:
        return time.monotonic() - started


@pytest.mark.parametrize("head_sent", ["nothing", "part of a head, a byte at a time"])
def test_a_request_head_that_does_not_arrive_in_time_closes_the_connection(bounded_server, head_sent):
    s = connect(bounded_server)
    started = time.monotonic()
    closed = False
    if head_sent != "nothing":
        for b in request("/small")[:-4]:
            try:
                s.send(bytes([b]))
            except OSError:  # the server closed it
                closed = True
                break
            time.sleep(0.05)
    closed = closed or closed_within(s, BOUND + SLACK) is not None
    s.close()
    assert closed
    assert time.monotonic() - started <= BOUND + SLACK


def test_heads_in_time_are_served_and_each_request_has_its_own_clock(bounded_server):
    # Three requests on one connection, each head taking 0.7 of the bound from its first
    # byte, idle 0.7 of it between them: 3.5 bounds in all, and every request is served.
    s = connect(bounded_server)
    answers = Answers(s)
    for i in range(3):
        if i:
            time.sleep(BOUND * 0.7)
        s.send(request("/small")[:10])
        time.sleep(BOUND * 0.7)
        s.send(request("/small")[10:])
        assert answers.next() == (b"HTTP/1.1 200 OK", b"ok")
    s.close()


def test_an_unread_answer_is_dropped_and_a_slow_reader_is_served(bounded_server):
    idle = connect(bounded_server, rcvbuf=4096)
    idle.sendall(request("/big"))
    time.sleep(BOUND * 3 + SLACK)  # never read: cut off after the bound without progress
    got, reset = 0, False
    idle.settimeout(2)
    try:
        while True:
            chunk = idle.recv(1 << 20)
            if not chunk:
                break
            got += len(chunk)
    except ConnectionResetError:
        reset = True
    except socket.timeout:
        pass
    idle.close()
    assert reset or got < BIG, "the unread answer was still being held"

    reader = connect(bounded_server, rcvbuf=1 << 16)
    reader.sendall(request("/big"))
    time.sleep(BOUND * 0.8)
    answers = Answers(reader)
    status, body = answers.next()  # steady progress: never cut off, whatever the total time
    assert status == b"HTTP/1.1 200 OK" and len(body) == BIG
    reader.sendall(request("/small"))
    assert answers.next() == (b"HTTP/1.1 200 OK", b"ok")
    reader.close()


def test_pipelined_requests_are_answered_in_order_and_a_flood_is_cut_off(bounded_server):
    s = connect(bounded_server)
    s.sendall(request("/small") * 8)
    answers = Answers(s)
    assert [answers.next() for _ in range(8)] == [(b"HTTP/1.1 200 OK", b"ok")] * 8
    s.close()
    if bounded_server.http != "httptools":
        return  # h11 keeps unparsed bytes only, one request at a time
    flood = connect(bounded_server, rcvbuf=4096)
    flood.sendall(request("/small") * 2000)
    assert closed_within(flood, 5.0) is not None
    flood.close()
