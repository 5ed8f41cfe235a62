"""Bulk clients: the networks and bearer tokens of TILE_TRUSTED_NETWORKS and
TILE_TRUSTED_TOKENS are not counted by the per-client rate limit; every other client
keeps it. The settings are read at import, so each case runs in a fresh interpreter or
a uvicorn of its own, on the session's PostGIS and Redis.

GDAL's ogr2ogr (Debian's gdal-bin; skipped without it) downloads every plot of one zoom
as a trusted client, and loses plots to 429 as an untrusted one.
"""
import os
import shutil
import sqlite3
import subprocess

import pytest

from app_server import AppServer
from python_child import child_environment

pytest.importorskip("kavu.tile_gate")

pytestmark = pytest.mark.usefixtures("redis_server")

HOST_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "host")
TOKEN = "bulk-export-7c1f"
TRUSTED = {"TILE_TRUSTED_NETWORKS": "10.1.0.0/16, 2001:db8::/32", "TILE_TRUSTED_TOKENS": "other, " + TOKEN}

# Each client sends 60 requests at once: the XYZ limit is 40 a second, the box's 20.
BURST = """
import asyncio, json, httpx, sample_data
z, x, y = sample_data.known_tile(16, "plots", "small")
minx, miny, maxx, maxy = sample_data.tile_bounds_3857(z, x, y)
PATHS = {"xyz": "/gis/plots/%d/%d/%d.pbf" % (z, x, y),
         "composite": "/gis/plots,lgas/%d/%d/%d.pbf" % (z, x, y),
         "bbox": "/gis/plots/bbox/?minx=%r&miny=%r&maxx=%r&maxy=%r&srid=3857" % (minx, miny, maxx, maxy)}
CLIENTS = {"trusted network": ("10.1.2.3", {}), "trusted IPv6 network": ("2001:db8::9", {}),
           "trusted token": ("10.9.9.1", {"Authorization": "Bearer %s" % TOKEN}),
           "token as a lower-case scheme": ("10.9.9.2", {"Authorization": "bearer %s" % TOKEN}),
           "no token": ("10.9.9.3", {}), "wrong token": ("10.9.9.4", {"Authorization": "Bearer %sx" % TOKEN}),
           "basic scheme": ("10.9.9.5", {"Authorization": "Basic %s" % TOKEN}),
           "neighbour network": ("10.2.0.1", {})}

async def main():
    # Imported inside the loop that serves it (redis-py's pool lock takes that loop on 3.8).
    import app as host_app
    from kavu import tile_gate
    out = {}
    for lane in (True, False):
        app = host_app.create_app(fast_lane=lane)
        for route, path in PATHS.items():
            for name, (address, headers) in CLIENTS.items():
                transport = httpx.ASGITransport(app=app, client=(address, 1000))
                async with httpx.AsyncClient(transport=transport, base_url="http://testserver") as c:
                    await c.get(path, headers=headers)  # cached: the burst is hits
                    answers = await asyncio.gather(*[c.get(path, headers=headers) for _ in range(60)])
                counter = ("rate_limit:gis:bbox:" if route == "bbox" else "rate_limit:gis:") + address
                counted = await tile_gate.redis_client.exists(counter)
                await tile_gate.redis_client.delete(counter)
                out["%s %s %s" % ("lane" if lane else "router", route, name)] = [
                    sorted({r.status_code for r in answers}), bool(counted)]
    print(json.dumps(out))

asyncio.run(main())
""".replace("TOKEN", repr(TOKEN))


def test_trusted_clients_are_not_counted_and_everyone_else_is(run_python, redis_db):
    import json
    proc = run_python(BURST, env=TRUSTED, check=True)
    answers = json.loads(proc.stdout.splitlines()[-1])
    for case, statuses in answers.items():
        trusted = case.split(" ", 2)[2] in ("trusted network", "trusted IPv6 network", "trusted token",
                                            "token as a lower-case scheme")
        # A trusted client is not even counted.
        assert statuses == ([[200], False] if trusted else [[200, 429], True]), case
    # Tokens are never written to the log.
    assert TOKEN not in proc.stdout + proc.stderr


def test_without_the_settings_everyone_is_counted(run_python):
    import json
    code = BURST.replace('"trusted network": ("10.1.2.3", {}), ', '"trusted network": ("127.0.0.1", {}), ')
    proc = run_python(code, env={"TILE_TRUSTED_NETWORKS": None, "TILE_TRUSTED_TOKENS": None}, check=True)
    for case, statuses in json.loads(proc.stdout.splitlines()[-1]).items():
        assert statuses == [[200, 429], True], case


@pytest.mark.parametrize("networks", ["10.0.0.0/33", "10.0.0/8", "example.org", "10.0.0.0/8,::1/200"])
def test_a_malformed_network_fails_the_import_naming_it_but_never_a_token(run_python, networks):
    proc = run_python("import kavu.tile_gate", env={"TILE_TRUSTED_NETWORKS": networks,
                                                      "TILE_TRUSTED_TOKENS": TOKEN})
    assert proc.returncode != 0
    last = proc.stderr.strip().splitlines()[-1]
    assert last.startswith("ValueError: TILE_TRUSTED_NETWORKS: '") and TOKEN not in proc.stderr, proc.stderr


# ---- GDAL -------------------------------------------------------------------------


@pytest.fixture(scope="module")
def token_app(pg, tmp_path_factory):
    env = dict(os.environ, TILE_TRUSTED_TOKENS=TOKEN)
    env.pop("TILE_TRUSTED_NETWORKS", None)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (HOST_DIR, env.get("PYTHONPATH")) if p)
    server = AppServer(child_environment(env), str(tmp_path_factory.mktemp("uvicorn"))).start()
    try:
        yield "http://127.0.0.1:%d" % server.port
    finally:
        server.stop()


def ogr2ogr_plots(base, zoom, out, *options):
    done = subprocess.run(["ogr2ogr", "--config", "GDAL_HTTP_TIMEOUT", "30"] + list(options)
                          + ["-f", "GPKG", str(out), "MVT:%s/gis/plots/%d" % (base, zoom)],
                          capture_output=True, text=True, timeout=300)
    if not out.exists():
        return done, set()
    with sqlite3.connect(str(out)) as db:
        return done, {row[0] for row in db.execute('SELECT DISTINCT "ID" FROM plots')}


# z19: about a hundred tiles over the small sample, fetched one after the other, far
# faster than 40 a second once they are cached.
@pytest.mark.skipif(shutil.which("ogr2ogr") is None, reason="ogr2ogr (gdal-bin) is not installed")
def test_ogr2ogr_downloads_every_plot_as_a_trusted_client_and_loses_some_without(token_app, pg, tmp_path):
    every = {int(i) for i in pg.psql('SELECT "ID" FROM "GIS"."PLOT"').split()}
    done, got = ogr2ogr_plots(token_app, 19, tmp_path / "trusted.gpkg",
                              "--config", "GDAL_HTTP_HEADERS", "Authorization: Bearer " + TOKEN)
    assert done.returncode == 0, done.stderr
    assert got == every
    # The same download again, now all cache hits, without the token: the limit holds.
    done, got = ogr2ogr_plots(token_app, 19, tmp_path / "untrusted.gpkg", "-skipfailures")
    assert got < every, "an untrusted bulk client was not limited"
