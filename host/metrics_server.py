"""Where Prometheus scrapes the deployment's figures, off the public routes.

Each worker records into a file of its own in KAVU_METRICS_DIR (kavu.tile_gate
and kavu.plots open it at import; an unset directory means no metrics), and
every worker can answer a scrape for all of them: the exposition sums the
files. The settings, one environment variable each:

    KAVU_METRICS_DIR    the directory the workers share (PROMETHEUS_MULTIPROC_DIR
                        is used when this one is unset); empty it before the
                        workers start, as scripts/serve.sh does.
    KAVU_METRICS_PORT   a port of its own for GET /metrics, bound by every worker
                        with SO_REUSEPORT (unset: none).
    KAVU_METRICS_HOST   the address of that port (127.0.0.1).
    KAVU_METRICS_PATH   also serve the figures at this path of the app itself,
                        left out of the API document (unset: not on the app).
    KAVU_METRICS_POOL_EVERY  seconds between updates of the pool gauges (1).

The listener speaks just enough HTTP/1.1 for a scraper: one GET per
connection, answered and closed.
"""

import asyncio
import logging
import os
from typing import Mapping, NamedTuple, Optional

import database

CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
REQUEST_HEAD_LIMIT = 16384
REQUEST_HEAD_TIMEOUT = 5.0

logger = logging.getLogger("host.metrics")


class MetricsSettings(NamedTuple):
    port: Optional[int] = None
    host: str = "127.0.0.1"
    path: Optional[str] = None
    pool_every: float = 1.0

    @classmethod
    def from_env(cls, environ: Optional[Mapping[str, str]] = None) -> "MetricsSettings":
        env = os.environ if environ is None else environ
        port = env.get("KAVU_METRICS_PORT", "").strip()
        path = env.get("KAVU_METRICS_PATH", "").strip()
        if path and not path.startswith("/"):
            raise ValueError("KAVU_METRICS_PATH must begin with /, not %r" % path)
        every = float(env.get("KAVU_METRICS_POOL_EVERY", "").strip() or cls().pool_every)
        if not every > 0:
            raise ValueError("KAVU_METRICS_POOL_EVERY must be a positive number of seconds")
        return cls(port=int(port) if port else None, host=env.get("KAVU_METRICS_HOST", "").strip() or "127.0.0.1",
                   path=path or None, pool_every=every)


def exposition() -> Optional[str]:
    from kavu.tile_gate import metrics_text
    return metrics_text()


def recording() -> bool:
    try:
        return exposition() is not None
    except ImportError:
        return False


async def _answer(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
    try:
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), REQUEST_HEAD_TIMEOUT)
        method, target = (head.split(b"\r\n", 1)[0].split(b" ") + [b"", b""])[:2]
        if method not in (b"GET", b"HEAD"):
            status, body = "405 Method Not Allowed", b"GET only\n"
        elif target.split(b"?", 1)[0] != b"/metrics":
            status, body = "404 Not Found", b"the figures are at /metrics\n"
        else:
            status, body = "200 OK", (exposition() or "").encode()
        writer.write(("HTTP/1.1 %s\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                      % (status, CONTENT_TYPE, len(body))).encode())
        if method != b"HEAD":
            writer.write(body)
        await writer.drain()
    except (asyncio.TimeoutError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
        pass
    finally:
        writer.close()


async def start_listener(settings: MetricsSettings) -> Optional[asyncio.AbstractServer]:
    if settings.port is None:
        return None
    return await asyncio.start_server(_answer, settings.host, settings.port, reuse_port=True,
                                      limit=REQUEST_HEAD_LIMIT)


async def keep_pool_gauges(every: float) -> None:
    """This worker's pool gauges, brought up to date every `every` seconds."""
    from kavu.tile_gate import record_pool_gauges
    while True:
        try:
            record_pool_gauges(database.pool_checked_out(), database.pool_size())
        except Exception as e:  # the gauges never take the worker down
            logger.warning("Pool gauges not updated: %s", e)
        await asyncio.sleep(every)


def add_metrics_route(app, path: str) -> None:
    from fastapi.responses import PlainTextResponse

    @app.get(path, include_in_schema=False)
    async def get_metrics():
        return PlainTextResponse(exposition() or "", media_type=CONTENT_TYPE)
