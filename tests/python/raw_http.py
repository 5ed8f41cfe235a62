"""HTTP/1.1 over plain sockets, for tests that must see every byte a server writes.

    c = RawConnection(port, source="127.77.0.5")
    c.send(request("GET", "/gis/plots/16/1/2.pbf") + request("GET", "/index.json"))
    first, second = c.answer(), c.answer()
    c.closed_within(2.0)        # seconds until the server closed it, None if it stayed open

An answer is the bytes of its status line, its head and its body exactly as
they came; answers are cut apart by their Content-Length (or chunks), with no
body after HEAD, 1xx, 204 and 304. `comparable` blanks the one value that
changes from second to second (Date), so two servers' answers compare byte
for byte. `split_answer` is the same cutting for asyncio readers.
"""

import re
import select
import socket
import time

_DATE = re.compile(rb"(?im)^(date:[ \t]*)[^\r\n]*")


def request(method, target, headers=(), version="HTTP/1.1", body=b""):
    """A request's bytes: the head with Host first and `headers` in their order, then `body`."""
    lines = ["%s %s %s" % (method, target, version), "Host: 127.0.0.1"]
    lines += ["%s: %s" % (name, value) for name, value in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


_GZIP_MAGIC = b"\x1f\x8b\x08"


def comparable(answer):
    """The answer with its Date header's value blanked, and a gzip body's time stamp (bytes 4-7 of
    the member, which the host's gzip writes as the second it compressed in) cleared."""
    answer = _DATE.sub(rb"\1-", answer)
    head_end = answer.find(b"\r\n\r\n")
    if head_end < 0:
        return answer
    body = head_end + 4
    if not answer.startswith(_GZIP_MAGIC, body):  # a chunked body: the member starts after the size line
        line_end = answer.find(b"\r\n", body)
        body = line_end + 2 if line_end >= 0 and answer.startswith(_GZIP_MAGIC, line_end + 2) else -1
    if body < 0:
        return answer
    return answer[:body + 4] + b"\0\0\0\0" + answer[body + 8:]


def status_of(answer):
    return int(answer.split(b" ", 2)[1])


def header_of(answer, name):
    """The value of the first field called `name` (any case) in the answer's head, or None."""
    head = answer.split(b"\r\n\r\n", 1)[0]
    for line in head.split(b"\r\n")[1:]:
        key, _, value = line.partition(b":")
        if key.strip().lower() == name.lower().encode():
            return value.strip().decode("latin-1")
    return None


def _chunked_length(data, start):
    """The length of the chunked body at data[start:] up to its last CRLF, or None while incomplete."""
    at = start
    while True:
        line_end = data.find(b"\r\n", at)
        if line_end < 0:
            return None
        size = int(data[at:line_end].split(b";")[0], 16)
        at = line_end + 2
        if size == 0:
            trailer_end = data.find(b"\r\n\r\n", at - 2)
            return None if trailer_end < 0 else trailer_end + 4 - start
        at += size + 2
        if at > len(data):
            return None


def split_answer(data, method="GET"):
    """(the first answer in `data`, the bytes after it), or None while it is incomplete."""
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return None
    head = data[:end + 4]
    status = status_of(head)
    chunked = (header_of(head, "transfer-encoding") or "").lower() == "chunked"
    if method == "HEAD" or status in (204, 304) or 100 <= status < 200:
        length = 0
    elif chunked:
        length = _chunked_length(data, end + 4)
        if length is None:
            return None
    else:
        length = header_of(head, "content-length")
        assert length is not None, "an answer with neither a length nor chunks: %r" % head
        length = int(length)
    if len(data) < end + 4 + length:
        return None
    return data[:end + 4 + length], data[end + 4 + length:]


class RawConnection(object):
    """One client connection from `source` (an address of the loopback network) to a port."""

    def __init__(self, port, source="127.0.0.1", timeout=10.0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.bind((source, 0))
        self.sock.settimeout(timeout)
        self.sock.connect(("127.0.0.1", port))
        self.source = source
        self.data = b""
        self.eof = False

    def send(self, data):
        self.sock.sendall(data)

    def send_slowly(self, data, pause):
        """`data` one byte per write, `pause` seconds apart."""
        for i in range(len(data)):
            self.sock.send(data[i:i + 1])
            time.sleep(pause)

    def _fill(self):
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            self.eof = True
        self.data += chunk
        return chunk

    def answer(self, method="GET"):
        """The next answer's bytes; fails when the server closes the connection first."""
        while True:
            split = split_answer(self.data, method)
            if split is not None:
                answer, self.data = split
                return answer
            assert not self.eof, "closed with %d bytes of an answer read: %r" % (len(self.data), self.data[:200])
            self._fill()

    def answers(self, methods):
        return [self.answer(m) for m in methods]

    def read_to_close(self, timeout=10.0):
        """Every byte still coming until the server closes the connection (a reset counts as closed)."""
        self.sock.settimeout(timeout)
        try:
            while not self.eof:
                self._fill()
        except ConnectionResetError:
            self.eof = True
        rest, self.data = self.data, b""
        return rest

    def closed_within(self, seconds):
        """Seconds until the server closed the connection, or None if it was still open after
        `seconds`. Bytes that come meanwhile are kept in .data."""
        started = time.monotonic()
        try:
            while not self.eof:
                left = seconds - (time.monotonic() - started)
                if left <= 0:
                    return None
                self.sock.settimeout(left)
                self._fill()
        except socket.timeout:
            return None
        except ConnectionResetError:
            self.eof = True
        return time.monotonic() - started

    def has_news(self):
        """Whether bytes (or the end) from the server wait to be read."""
        return bool(self.data) or bool(select.select([self.sock], [], [], 0)[0])

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
