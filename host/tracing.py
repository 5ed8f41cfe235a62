"""OpenTelemetry tracing of the host app and the modules, off unless configured.

Tracing is on when KAVU_TRACING=1, or when an OTLP endpoint is set
(OTEL_EXPORTER_OTLP_ENDPOINT or OTEL_EXPORTER_OTLP_TRACES_ENDPOINT), unless
OTEL_SDK_DISABLED=true or KAVU_TRACING=0; kavu.tile_gate and kavu.plots read
the same settings at import. Everything else is OpenTelemetry's own
environment: the exporter's endpoint, headers and time-out
(OTEL_EXPORTER_OTLP_*), the batch processor's delays (OTEL_BSP_*), the
service name (OTEL_SERVICE_NAME, "kavu-host" unless set) and resource
attributes. Spans go out over OTLP/HTTP.

Each HTTP request gets a server span, the child of the caller's W3C
`traceparent` when it sends one; the modules' steps (the rate-limit and
cache round trip, the tile statement, the cache write, a plan's drawing)
are its children.
"""

import os
from typing import Mapping, Optional

_OFF = ("0", "false", "off", "no")
_ON = ("1", "true", "on", "yes")


def tracing_enabled(environ: Optional[Mapping[str, str]] = None) -> bool:
    env = os.environ if environ is None else environ
    if env.get("OTEL_SDK_DISABLED", "").strip().lower() == "true":
        return False
    asked = env.get("KAVU_TRACING", "").strip().lower()
    if asked in _OFF:
        return False
    return asked in _ON or bool(env.get("OTEL_EXPORTER_OTLP_ENDPOINT") or
                                env.get("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT"))


def install_tracing():
    """This process's tracer provider, exporting in batches over OTLP/HTTP; returns it."""
    from opentelemetry import trace
    from opentelemetry.exporter.otlp.proto.http.trace_exporter import OTLPSpanExporter
    from opentelemetry.sdk.resources import Resource
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import BatchSpanProcessor

    attributes = {} if os.environ.get("OTEL_SERVICE_NAME") else {"service.name": "kavu-host"}
    provider = TracerProvider(resource=Resource.create(attributes))
    provider.add_span_processor(BatchSpanProcessor(OTLPSpanExporter()))
    trace.set_tracer_provider(provider)
    return provider


class RequestSpans(object):
    """ASGI middleware: one server span per HTTP request, current while the app serves it."""

    def __init__(self, app):
        from opentelemetry import trace

        self.app = app
        self.tracer = trace.get_tracer("kavu.host")

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http":
            return await self.app(scope, receive, send)
        from opentelemetry import propagate, trace

        carrier = {}
        for name, value in scope.get("headers") or ():
            carrier[name.decode("latin-1")] = value.decode("latin-1")
        parent = propagate.extract(carrier)
        method = scope.get("method", "GET")
        with self.tracer.start_as_current_span(method, context=parent, kind=trace.SpanKind.SERVER,
                                               attributes={"http.request.method": method,
                                                           "url.path": scope.get("path", "")}) as span:
            status = {}

            async def watched_send(message):
                if message["type"] == "http.response.start":
                    status["code"] = message["status"]
                await send(message)

            await self.app(scope, receive, watched_send)
            route = scope.get("route")
            template = getattr(route, "path_format", None) or getattr(route, "path", None)
            if template:
                span.update_name("%s %s" % (method, template))
                span.set_attribute("http.route", template)
            if "code" in status:
                span.set_attribute("http.response.status_code", status["code"])
                if status["code"] >= 500:
                    span.set_status(trace.Status(trace.StatusCode.ERROR))
