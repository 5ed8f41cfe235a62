"""Structured logs: one JSON object per line, when LOG_FORMAT=json.

    LOG_FORMAT   "json": every record of the process (kavu's modules, the host,
                 uvicorn's error and access logs) is written as one JSON object
                 per line; "text" or unset: the usual text lines.

Each object holds "time" (UTC, ISO 8601 with milliseconds), "level", "logger",
"message" (the record's own text, unchanged) and "request_id"; a record made
while a tile request is served also holds "layer", "z", "x" and "y", and one
with an exception its "exception" text. The request id is the client's
X-Request-ID when it is a plain token of at most 64 characters, otherwise a
fresh one; background work a request started (an invalidation task) keeps
that request's id, as asyncio copies the context into its tasks.
"""

import contextvars
import datetime
import json
import logging
import os
import re
import uuid
from typing import Mapping, Optional

REQUEST_ID_HEADER = b"x-request-id"
_TOKEN = re.compile(rb"^[A-Za-z0-9._:-]{1,64}$")
_TILE_PATH = re.compile(r"/gis/([^/]+)/(-?\d+)/(-?\d+)/(-?\d+)\.pbf$")
_UVICORN_LOGGERS = ("uvicorn", "uvicorn.error", "uvicorn.access")

request_context = contextvars.ContextVar("kavu_request_context", default=None)


def json_logs_enabled(environ: Optional[Mapping[str, str]] = None) -> bool:
    env = os.environ if environ is None else environ
    value = env.get("LOG_FORMAT", "").strip().lower()
    if value not in ("", "text", "json"):
        raise ValueError("LOG_FORMAT must be json or text, not %r" % value)
    return value == "json"


class JsonFormatter(logging.Formatter):
    def format(self, record: logging.LogRecord) -> str:
        when = datetime.datetime.fromtimestamp(record.created, datetime.timezone.utc)
        entry = {
            "time": when.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (record.msecs,),
            "level": record.levelname,
            "logger": record.name,
            "message": record.getMessage(),
        }
        context = request_context.get()
        entry["request_id"] = context["request_id"] if context else None
        if context and "layer" in context:
            entry.update(layer=context["layer"], z=context["z"], x=context["x"], y=context["y"])
        if record.exc_info:
            entry["exception"] = self.formatException(record.exc_info)
        return json.dumps(entry, ensure_ascii=False)


def install_json_logs() -> None:
    """Every handler of the root logger and of uvicorn's loggers writes JSON."""
    formatter = JsonFormatter()
    root = logging.getLogger()
    if not root.handlers:
        # What kavu.tile_gate's logging.basicConfig(level=INFO) would have made.
        root.addHandler(logging.StreamHandler())
        root.setLevel(logging.INFO)
    loggers = [root] + [logging.getLogger(name) for name in _UVICORN_LOGGERS]
    for logger in loggers:
        for handler in logger.handlers:
            handler.setFormatter(formatter)


class RequestContext(object):
    """ASGI middleware: the request id (and a tile request's address) for the records it causes."""

    def __init__(self, app):
        self.app = app

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http":
            return await self.app(scope, receive, send)
        given = None
        for name, value in scope.get("headers") or ():
            if name == REQUEST_ID_HEADER:
                given = value
                break
        context = {"request_id": given.decode() if given and _TOKEN.match(given) else uuid.uuid4().hex}
        tile = _TILE_PATH.search(scope.get("path", ""))
        if tile:
            context.update(layer=tile.group(1), z=int(tile.group(2)), x=int(tile.group(3)), y=int(tile.group(4)))
        token = request_context.set(context)
        try:
            await self.app(scope, receive, send)
        finally:
            request_context.reset(token)
