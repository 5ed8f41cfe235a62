"""The host app served by uvicorn on a free loopback port, for the tests that
need a real HTTP server between the client and the router (HEAD answers,
GDAL opening a tileset over HTTP).

Import the fixture into a test module: `from live_app import live_app`.
It yields the app's base URL, e.g. "http://127.0.0.1:40123"; the server runs
for the module and talks to the session's PostGIS and Redis.
"""

import os

import pytest

from app_server import AppServer
from python_child import child_environment

HOST_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "host")


@pytest.fixture(scope="module")
def live_app(pg, tmp_path_factory):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (HOST_DIR, env.get("PYTHONPATH")) if p)
    server = AppServer(child_environment(env), str(tmp_path_factory.mktemp("uvicorn"))).start()
    try:
        yield "http://127.0.0.1:%d" % server.port
    finally:
        server.stop()
