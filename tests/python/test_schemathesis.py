"""The API description documents every answer, and schemathesis agrees.

The description of each /gis route lists the statuses it really answers,
with their media types. Then a bounded schemathesis run over all of them,
against the host app served by uvicorn on the test PostGIS and Redis, must
find no server error and no status the description leaves out.

schemathesis 4 needs Python 3.9 or newer: on older interpreters the run is
skipped (the description itself is checked everywhere).
"""
import os
import shutil
import subprocess
import sys

import pytest

from conftest import HOST_DIR, ROOT

MVT = "application/vnd.mapbox-vector-tile"
JSON = "application/json"
NONE = None

# (path, method): {status: media type of its body}
DOCUMENTED = {
    ("/gis/{layer_name}/{z}/{x}/{y}.pbf", "get"): {
        "200": MVT, "204": NONE, "400": JSON, "404": JSON, "408": JSON, "422": JSON, "429": JSON, "500": JSON},
    ("/gis/{layer_name}/zoom-info/", "get"): {"200": JSON, "404": JSON, "422": JSON},
    ("/gis/{layer_name}/bbox/", "get"): {
        "200": MVT, "204": NONE, "400": JSON, "404": JSON, "408": JSON, "422": JSON, "429": JSON, "500": JSON},
    ("/gis/layers/", "get"): {"200": JSON},
    ("/gis/cache/invalidate/{layer_name}", "post"): {
        "200": JSON, "400": JSON, "401": JSON, "404": JSON, "422": JSON, "503": JSON},
    ("/gis/health/", "get"): {"200": JSON},
    ("/gis/ready/", "get"): {"200": JSON, "503": JSON},
    ("/gis/{layer_name}/", "get"): {"200": JSON, "404": JSON, "408": JSON, "422": JSON, "500": JSON},
    ("/gis/{layer_name}/tilejson.json", "get"): {"200": JSON, "404": JSON, "408": JSON, "422": JSON, "500": JSON},
    ("/gis/{layer_name}/metadata.json", "get"): {"200": JSON, "404": JSON, "408": JSON, "422": JSON, "500": JSON},
}


def test_every_route_documents_its_answers_with_their_media_types(host_app):
    paths = host_app.openapi()["paths"]
    described = {(path, method): {status: (list(answer.get("content", {})) or [None])[0]
                                  for status, answer in operation["responses"].items()}
                 for path, operations in paths.items() if path.startswith("/gis/")
                 for method, operation in operations.items()}
    assert described == DOCUMENTED
    error = paths["/gis/health/"]  # a JSON route keeps its plain 200
    assert error["get"]["responses"]["200"]["content"] == {JSON: {"schema": {"type": "object"}}}
    tile = paths["/gis/{layer_name}/bbox/"]["get"]["responses"]
    assert tile["200"]["content"][MVT]["schema"] == {"type": "string", "format": "binary"}
    assert tile["408"]["content"][JSON]["schema"]["properties"] == {"detail": {"type": "string"}}


def schemathesis_cli():
    return shutil.which("schemathesis", path=os.path.dirname(sys.executable))


@pytest.fixture
def served_app(redis_server, pg):
    """uvicorn serving host/app.py on the test services; its base URL."""
    from app_server import AppServer

    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([HOST_DIR] + [os.path.abspath(p) for p in
                                                     env.get("PYTHONPATH", "").split(os.pathsep) if p])
    log_dir = os.path.join(ROOT, "build")
    os.makedirs(log_dir, exist_ok=True)
    server = AppServer(env, log_dir).start()
    try:
        yield "http://127.0.0.1:%d" % server.port
    finally:
        server.stop()


@pytest.mark.skipif(sys.version_info < (3, 9), reason="schemathesis 4 needs Python 3.9 or newer")
@pytest.mark.skipif(schemathesis_cli() is None, reason="schemathesis is not installed")
def test_schemathesis_finds_no_server_error_and_no_undocumented_status(served_app, tmp_path):
    argv = [schemathesis_cli(), "run", served_app + "/openapi.json",
            "--include-path-regex", "^/gis/",
            "--checks", "not_a_server_error,status_code_conformance",
            "--max-examples", "120", "--workers", "4", "--phases", "examples,coverage,fuzzing",
            "--seed", "1", "--no-color", "--suppress-health-check", "all",
            "--request-timeout", "40", "--report-dir", str(tmp_path)]
    proc = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
                          timeout=280, cwd=str(tmp_path))
    print(proc.stdout[-4000:])
    assert proc.returncode == 0, proc.stdout[-8000:]
