"""A bound on the length of a request's target (path and query), as servers
and proxies keep one: a longer one is answered 414 before any routing.

Without it an overlong path reached the router, whose slash redirect
(/gis/{name} -> /gis/{name}/, for the centroid route) echoed it back in a
307's Location header; a 100 kB Location is more than proxies and clients
take. No route of the app has a use for such a target.

    MAX_URL_LENGTH   bytes of the path and query string as sent (8192,
                     the request line limit of common servers)
"""

import json

URI_TOO_LONG = {"detail": "URI Too Long"}


class UrlLengthLimit(object):
    """ASGI middleware: 414 with {"detail": "URI Too Long"} for a target over `max_length` bytes."""

    def __init__(self, app, max_length):
        self.app = app
        self.max_length = max_length

    async def __call__(self, scope, receive, send):
        if scope["type"] == "http" and self._length(scope) > self.max_length:
            body = json.dumps(URI_TOO_LONG).encode()
            await send({"type": "http.response.start", "status": 414,
                        "headers": [(b"content-type", b"application/json"),
                                    (b"content-length", str(len(body)).encode())]})
            await send({"type": "http.response.body", "body": body})
            return
        await self.app(scope, receive, send)

    @staticmethod
    def _length(scope):
        raw = scope.get("raw_path")
        path = len(raw) if raw is not None else len(scope["path"].encode("utf-8", "surrogateescape"))
        query = scope.get("query_string") or b""
        return path + (1 + len(query) if query else 0)
