"""Cross-origin access for the pages of other origins listed in CORS_ORIGINS.

Starlette's CORSMiddleware answers preflights and adds the allow headers to
answers of requests that carry an Origin. A shared cache in front keeps one
copy of an answer for every client, so every answer -- also one to a request
without an Origin, which has no CORS headers -- says "Vary: Origin": a cache
must not hand a browser on another origin the copy a curl got.
"""

from typing import Iterable, List, Tuple

from fastapi.middleware.cors import CORSMiddleware

# Tile answers carry these beside the CORS-safelisted ones; a page script may read them.
EXPOSED_HEADERS = ["X-Cache", "Retry-After", "ETag"]


def add_cors(app, origins: Iterable[str], max_age: int) -> None:
    """CORS for `origins` ("*": any), and Vary: Origin on every answer, outside of it."""
    app.add_middleware(CORSMiddleware, allow_origins=list(origins),
                       allow_methods=["GET", "HEAD", "POST"], allow_headers=["*"],
                       expose_headers=EXPOSED_HEADERS, max_age=max_age)
    app.add_middleware(VaryOrigin)


def cors_conventions(origins: Iterable[str]) -> dict:
    """What add_cors(app, origins, ...) adds to a simple answer, as the tile fast lane takes it."""
    origins = list(origins)
    if not origins:
        return {}
    return dict(cors_origins=origins, cors_expose_headers=EXPOSED_HEADERS, cors_allow_credentials=False,
                vary_origin=True)


def with_vary_origin(headers: List[Tuple[bytes, bytes]]) -> List[Tuple[bytes, bytes]]:
    for k, v in headers:
        if k.lower() == b"vary":
            names = [n.strip().lower() for n in v.split(b",")]
            if b"origin" in names or b"*" in names:
                return headers
            return [(k2, v2 + b", Origin" if k2.lower() == b"vary" else v2) for k2, v2 in headers]
    return list(headers) + [(b"vary", b"Origin")]


class VaryOrigin:
    def __init__(self, app):
        self.app = app

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return

        async def send_varied(message):
            if message["type"] == "http.response.start":
                message = dict(message, headers=with_vary_origin(message.get("headers", [])))
            await send(message)

        await self.app(scope, receive, send_varied)
