"""The land-administration host application (the parts kavu plugs into).

    uvicorn app:app --app-dir host --host 127.0.0.1 --port 8000

Mounts the vector tile router of kavu.tile_gate under /gis and, when
kavu.plots can be imported, serves survey plans at GET /plans/{plot_no}
(plans.py); serves the map page at / and the API docs from local assets
(web.py). Configuration comes from the environment: DATABASE_URL (see
database.py), REDIS_HOST / REDIS_PORT / ... (read by kavu.tile_gate at
import) and the HTTP settings CORS_ORIGINS, GZIP_LEVEL, MAX_URL_LENGTH, ... (http_settings.py).
"""

import asyncio
import gc
import os
import sys
from contextlib import asynccontextmanager

_HERE = os.path.dirname(os.path.abspath(__file__))
if _HERE not in sys.path:
    sys.path.insert(0, _HERE)

from fastapi import FastAPI  # noqa: E402

import database  # noqa: E402
import json_logs  # noqa: E402
import map_routes  # noqa: E402
import metrics_server  # noqa: E402
import plans  # noqa: E402
import pool_settings  # noqa: E402
import tracing  # noqa: E402
import web  # noqa: E402
from compression import GzipMiddleware  # noqa: E402
from cors import add_cors  # noqa: E402
from http_settings import HttpSettings  # noqa: E402
from url_limit import UrlLengthLimit  # noqa: E402

# Before the modules are imported: their start-up lines are records too.
if json_logs.json_logs_enabled():
    json_logs.install_json_logs()


@asynccontextmanager
async def _lifespan(app):
    # Before the first request makes the pool: its sizes against the server's limit,
    # warned about once for all the workers of a deployment.
    workers = pool_settings.workers()
    await database.fit_pool_to_server(workers, warn=workers == 1 or pool_settings.first_in_deployment())
    consumer = start_change_consumer() if change_consumer_enabled() else None
    metrics = app.state.metrics_settings
    listener = gauges = None
    if app.state.metrics_on:
        listener = await metrics_server.start_listener(metrics)
        gauges = asyncio.ensure_future(metrics_server.keep_pool_gauges(metrics.pool_every))
    provider = tracing.install_tracing() if tracing.tracing_enabled() else None
    # What the start-up made lives as long as the worker: kept out of the collector's
    # full passes, which under load walked it all every few seconds (about 0.1 s on
    # CPython 3.8, holding every request in flight).
    gc.freeze()
    try:
        yield
    finally:
        if consumer is not None:
            consumer.cancel()
            await asyncio.gather(consumer, return_exceptions=True)
        if provider is not None:
            provider.shutdown()  # the spans still in the batch go out
        if gauges is not None:
            gauges.cancel()
        if listener is not None:
            listener.close()
        await database.dispose_engine()


def change_consumer_enabled(environ=None):
    """KAVU_CHANGE_CONSUMER=1: every worker runs the change consumer (one of them consumes)."""
    env = os.environ if environ is None else environ
    return env.get("KAVU_CHANGE_CONSUMER", "0").strip().lower() in ("1", "true", "yes", "on")


def start_change_consumer():
    """The consumer on KAVU_FEED_DATABASE_URL, else DATABASE_URL: with tiles read from a replica,
    the queue is on the primary."""
    from kavu.tile_gate import start_change_consumer as start
    return start(os.environ.get("KAVU_FEED_DATABASE_URL") or database.database_url())


class HostApp(FastAPI):
    """The app, with `front_layers` ([(middleware, options)], outermost first) wrapped around the
    whole stack, Starlette's error middleware included: the fast lane there answers a hit without
    a layer of Python under it."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.front_layers = []

    def build_middleware_stack(self):
        app = super().build_middleware_stack()
        for cls, options in reversed(self.front_layers):
            app = cls(app, **options)
        return app


def fast_lane_enabled(environ=None):
    env = os.environ if environ is None else environ
    return env.get("TILE_FAST_LANE", "1").strip().lower() not in ("0", "false", "no", "off")


def create_app(with_tiles=True, with_plans=True, http=None, fast_lane=None, metrics=None):
    fast_lane = fast_lane_enabled() if fast_lane is None else fast_lane
    http = HttpSettings.from_env() if http is None else http
    metrics = metrics_server.MetricsSettings.from_env() if metrics is None else metrics
    app = HostApp(title="kavu host application", lifespan=_lifespan, docs_url=None, redoc_url=None)
    app.state.metrics_settings = metrics
    app.state.metrics_on = with_tiles and metrics_server.recording()
    if app.state.metrics_on and metrics.path:
        metrics_server.add_metrics_route(app, metrics.path)
    if with_tiles:
        from kavu.tile_gate import tileGate
        app.include_router(tileGate)
        map_routes.add_map_routes(app)
    if with_plans:
        renderer = plans.load_renderer()
        plans.add_sheet_routes(app, renderer)  # first: /plans/{plot_no} would match "17.pdf"
        plans.add_plan_route(app, renderer)
    web.add_web_routes(app)
    in_front = with_tiles and fast_lane
    if app.state.metrics_on and not in_front:
        # Where the lane would be (the lane counts what it serves and passes on itself).
        from kavu.tile_gate import tile_metrics
        app.add_middleware(tile_metrics)
    # Added last, so it runs first: a preflight is answered before compression or routing.
    if http.gzip_level:
        app.add_middleware(GzipMiddleware, level=http.gzip_level, min_size=http.gzip_min_size)
    if http.cors_origins:
        add_cors(app, http.cors_origins, http.cors_max_age)
    # Outermost: an overlong target meets nothing else of the app.
    app.add_middleware(UrlLengthLimit, max_length=http.max_url_length)
    observing = []  # outermost first
    if json_logs.json_logs_enabled():
        # Around everything: even a refusal of the URL's length is logged with its request id.
        observing.append((json_logs.RequestContext, {}))
    if tracing.tracing_enabled():
        observing.append((tracing.RequestSpans, {}))
    if in_front:
        # In front of the conventions above, making its own answers what they would: a hit meets
        # no Python layer; everything else goes on through them.
        from kavu.tile_gate import tile_fast_lane
        app.front_layers = observing + [(tile_fast_lane, http.fast_lane_conventions())]
    else:
        for cls, options in reversed(observing):
            app.add_middleware(cls, **options)
    return app


app = create_app()
