"""gzip for the answers that shrink: tiles, JSON, the page and its scripts.

An ASGI middleware. It compresses a response only when all of these hold:
the client accepts gzip (Accept-Encoding, a q of 0 refuses it), the response
has a body of at least `min_size` bytes in one piece, carries no
Content-Encoding yet, and its media type is one of COMPRESSIBLE (PNG plans
and other images are compressed already). The compressed answer keeps every
header in its place, with Content-Length rewritten and Content-Encoding and
Vary appended. Every other answer passes through untouched, byte for byte.
A HEAD request is treated as its GET: the tile routes answer it with the
GET's body, which the server leaves out, so its headers are the GET's.

A strong ETag names one representation: the compressed body's tag is the
app's with "-gzip" inside the quotes. A client that sends that tag back in
If-None-Match has it passed on as the app's own, and a 304 the app gives it
carries the "-gzip" tag again, so a gzip client revalidates as any other.
"""

import gzip
import re
from typing import Iterable, List, Tuple

GZIP_TAG_SUFFIX = b"-gzip"
_GZIP_TAG = re.compile(rb'-gzip"')

COMPRESSIBLE = frozenset((
    "application/vnd.mapbox-vector-tile", "application/x-protobuf",
    "application/json", "application/geo+json",
    "text/html", "text/css", "text/plain", "text/javascript", "application/javascript",
))


def accepts_gzip(accept_encoding: str) -> bool:
    """Whether an Accept-Encoding value admits gzip (by name or "*") with a q above 0."""
    star = False
    for item in accept_encoding.split(","):
        name, _, params = item.strip().partition(";")
        name = name.strip().lower()
        q = 1.0
        for p in params.split(";"):
            k, _, v = p.strip().partition("=")
            if k.strip().lower() == "q":
                try:
                    q = float(v)
                except ValueError:
                    q = 0.0
        if name in ("gzip", "x-gzip"):
            return q > 0
        if name == "*":
            star = q > 0
    return star


def _header(headers: Iterable[Tuple[bytes, bytes]], name: bytes):
    for k, v in headers:
        if k.lower() == name:
            return v
    return None


class GzipMiddleware:
    def __init__(self, app, level: int = 6, min_size: int = 500):
        self.app = app
        self.level = level
        self.min_size = min_size

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http" or not accepts_gzip(
                (_header(scope.get("headers", ()), b"accept-encoding") or b"").decode("latin-1")):
            await self.app(scope, receive, send)
            return
        start = None
        passing = False
        scope, revalidated = _identity_tags(scope)

        async def send_maybe_compressed(message):
            nonlocal start, passing
            if message["type"] == "http.response.start":
                start = message
                if revalidated and message["status"] == 304:
                    start = dict(message, headers=_gzip_tagged(message["headers"]))
                return
            if message["type"] != "http.response.body" or passing:
                await send(message)
                return
            passing = True  # whatever this first body part decides holds for the rest
            body = message.get("body", b"")
            if message.get("more_body", False) or not self._wanted(start["headers"], body):
                await send(start)
                await send(message)
                return
            packed = gzip.compress(body, compresslevel=self.level)
            await send(dict(start, headers=_compressed_headers(start["headers"], len(packed))))
            await send(dict(message, body=packed))

        await self.app(scope, receive, send_maybe_compressed)
        if start is not None and not passing:  # a response that never sent a body message
            await send(start)

    def _wanted(self, headers: List[Tuple[bytes, bytes]], body: bytes) -> bool:
        if len(body) < self.min_size or _header(headers, b"content-encoding") is not None:
            return False
        media_type = (_header(headers, b"content-type") or b"").split(b";")[0].strip().lower()
        return media_type.decode("latin-1") in COMPRESSIBLE


def _identity_tags(scope):
    """The scope with If-None-Match's "-gzip" tags made the app's own, and whether any was."""
    headers = scope.get("headers", ())
    condition = _header(headers, b"if-none-match")
    if condition is None or GZIP_TAG_SUFFIX not in condition:
        return scope, False
    stripped = _GZIP_TAG.sub(b'"', condition)
    return dict(scope, headers=[(k, stripped if k.lower() == b"if-none-match" else v) for k, v in headers]), True


def _gzip_tagged(headers):
    """The headers with a strong ETag made the tag of the gzip representation."""
    def tag(value):
        if value.startswith(b"W/") or not value.endswith(b'"') or value.endswith(GZIP_TAG_SUFFIX + b'"'):
            return value
        return value[:-1] + GZIP_TAG_SUFFIX + b'"'
    return [(k, tag(v) if k.lower() == b"etag" else v) for k, v in headers]


def _compressed_headers(headers, length: int):
    out = [(k, str(length).encode() if k.lower() == b"content-length" else v) for k, v in headers]
    if _header(out, b"content-length") is None:
        out.append((b"content-length", str(length).encode()))
    out.append((b"content-encoding", b"gzip"))
    out = _gzip_tagged(out)
    vary = _header(out, b"vary")
    if vary is None:
        out.append((b"vary", b"Accept-Encoding"))
    elif b"accept-encoding" not in vary.lower() and vary.strip() != b"*":
        out = [(k, v + b", Accept-Encoding" if k.lower() == b"vary" else v) for k, v in out]
    return out
