"""OpenTelemetry tracing end to end: the host app under uvicorn exports its
spans over OTLP/HTTP (set up only by the standard environment variables) to
a receiver in this test, which decodes them with OpenTelemetry's protobufs.
A request that carries a W3C traceparent is traced under it, and the
modules' steps are children of the request's span."""

import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import httpx
import pytest

import app_server
import sample_data
from python_child import child_environment

pytest.importorskip("opentelemetry.proto.collector.trace.v1.trace_service_pb2")
from opentelemetry.proto.collector.trace.v1.trace_service_pb2 import ExportTraceServiceRequest  # noqa: E402

HOST_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "host")
TRACE_ID = "4bf92f3577b34da6a3ce929d0e0e4736"
PARENT_ID = "00f067aa0ba902b7"


class Receiver(object):
    """An OTLP/HTTP trace endpoint: POST /v1/traces, protobuf bodies."""

    def __init__(self):
        self.spans = []
        received = self.spans

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                request = ExportTraceServiceRequest()
                request.ParseFromString(body)
                for resource in request.resource_spans:
                    service = {a.key: a.value.string_value for a in resource.resource.attributes}
                    for scope in resource.scope_spans:
                        for span in scope.spans:
                            received.append((service, scope.scope.name, span))
                self.send_response(200)
                self.send_header("Content-Type", "application/x-protobuf")
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()


def test_spans_reach_the_collector_under_the_callers_trace(pg, redis_server, redis_db, tmp_path):
    redis_db.flushdb()
    receiver = Receiver()
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (HOST_DIR, env.get("PYTHONPATH")) if p)
    env.update(OTEL_EXPORTER_OTLP_ENDPOINT="http://127.0.0.1:%d" % receiver.port, OTEL_BSP_SCHEDULE_DELAY="100",
               OTEL_SERVICE_NAME="kavu-test")
    server = app_server.ServerProcess(
        "uvicorn-traced", [sys.executable, "-m", "uvicorn", "app:app", "--host", "127.0.0.1", "--port", "{PORT}",
                           "--no-access-log"], child_environment(env), str(tmp_path))
    server.start()
    try:
        server.wait_ready(90)
        z, x, y = sample_data.known_tile(16, "plots", "small")
        with httpx.Client(base_url="http://127.0.0.1:%d" % server.port, timeout=30) as c:
            r = c.get("/gis/plots/%d/%d/%d.pbf" % (z, x, y),
                      headers={"traceparent": "00-%s-%s-01" % (TRACE_ID, PARENT_ID)})
            assert r.status_code == 200 and r.headers.get("x-cache") is None  # a miss: every step runs
            assert c.get("/plans/%s" % sample_data.known_plot_numbers("small")[1]).status_code == 200
        deadline = time.monotonic() + 30
        while not any(s.name == "kavu.plan" for _, _, s in receiver.spans):
            assert time.monotonic() < deadline, [s.name for _, _, s in receiver.spans]
            time.sleep(0.1)
    finally:
        server.stop()
        receiver.close()

    spans = [s for _, _, s in receiver.spans]
    assert {service.get("service.name") for service, _, _ in receiver.spans} == {"kavu-test"}
    tile = [s for s in spans if s.trace_id.hex() == TRACE_ID]
    request = next(s for s in tile if s.name == "GET /gis/{layer_name}/{z}/{x}/{y}.pbf")
    assert request.parent_span_id.hex() == PARENT_ID  # the caller's span
    children = {s.name: s for s in tile if s.parent_span_id == request.span_id}
    assert {"kavu.redis.count_and_read", "kavu.tile_statement", "kavu.redis.set"} <= set(children), children.keys()
    statement = {a.key: a.value for a in children["kavu.tile_statement"].attributes}
    assert statement["kavu.layer"].string_value == "plots" and statement["kavu.z"].int_value == z
    # Each step lies within the request.
    for step in children.values():
        assert request.start_time_unix_nano <= step.start_time_unix_nano <= step.end_time_unix_nano
        assert step.end_time_unix_nano <= request.end_time_unix_nano
    plan = next(s for s in spans if s.name == "kavu.plan")
    plan_request = next(s for s in spans if s.span_id == plan.parent_span_id)
    assert plan_request.name == "GET /plans/{plot_no}" and plan.trace_id != request.trace_id
