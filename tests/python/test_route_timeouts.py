"""The routes' time-outs as settings (KAVU_*_TIMEOUT, read once at import).

This run's apps use the short bounds of route_timeouts.SHORT, which the
other suites rely on (test_faults_database.py asks every route with a
statement that hangs). Here a fresh process without them shows each route's
own default bound, and bad values fail the import.
"""
import json

import pytest

import route_timeouts
import sample_data

pytest.importorskip("kavu.tile_gate")

WITHOUT_SHORT = {name: None for name in route_timeouts.SHORT}
LOW_LGA_TILE = sample_data.known_tile(2, "lgas", "small")
BOX = dict(zip(("minx", "miny", "maxx", "maxy"), sample_data.extent_3857("small")), srid=3857)
# Beyond a route's bound: the clean-up margin and slack for a busy machine.
SLACK = 2.0 + 4.0

# (path, query, default bound in seconds, answer); 3857 boxes skip the
# reprojection, which has no bound of its own.
DEFAULT_BOUNDS = [
    ("/gis/lgas/%d/%d/%d.pbf" % LOW_LGA_TILE, None, 10.0, {"detail": "Tile generation timeout at zoom 2"}),
    ("/gis/lgas/bbox/", BOX, 20.0, {"detail": "Query timeout"}),
    ("/gis/lgas/", None, 15.0, {"detail": "Centroid calculation timeout"}),
    ("/gis/lgas/tilejson.json", None, 15.0, {"detail": "Layer description timeout"}),
]

# The routes asked at once, in a fresh process without the short bounds, of
# a database that accepts connections and never says a word.
ASK_A_SILENT_DATABASE = """
import asyncio, json, os, time

CASES = %r


async def main():
    held = []

    async def silent(reader, writer):
        held.append(writer)

    server = await asyncio.start_server(silent, "127.0.0.1", 0)
    os.environ["DATABASE_URL"] = "postgresql+asyncpg://kavu@127.0.0.1:%%d/kavu" %% server.sockets[0].getsockname()[1]
    os.environ["DB_CONNECT_TIMEOUT"] = "60"
    import httpx
    import app
    import database

    async def ask(path, params):
        transport = httpx.ASGITransport(app=app.app)
        async with httpx.AsyncClient(transport=transport, base_url="http://testserver") as client:
            started = time.monotonic()
            r = await client.get(path, params=params)
            return [r.status_code, r.json(), time.monotonic() - started]

    answers = await asyncio.gather(*(ask(path, params) for path, params in CASES))
    print("ANSWERS " + json.dumps(answers), flush=True)
    for w in held:
        w.close()
    server.close()
    await database.dispose_engine()


asyncio.run(main())
"""


@pytest.mark.subprocess
def test_each_route_keeps_its_default_bound_without_the_settings(run_python, redis_server):
    cases = [(path, params) for path, params, _, _ in DEFAULT_BOUNDS]
    proc = run_python(ASK_A_SILENT_DATABASE % (cases,), env=WITHOUT_SHORT, timeout=90)
    assert proc.returncode == 0, proc.stderr[-2000:]
    line = [ln for ln in proc.stdout.splitlines() if ln.startswith("ANSWERS ")]
    answers = json.loads(line[0][len("ANSWERS "):])
    for (path, _, bound, body), (status, answer, waited) in zip(DEFAULT_BOUNDS, answers):
        assert (status, answer) == (408, body), path
        assert bound - 0.05 <= waited <= bound + SLACK, (path, waited)


@pytest.mark.subprocess
def test_a_setting_replaces_its_default(run_python):
    proc = run_python("""
        import inspect
        import kavu.tile_gate as tg
        print(inspect.signature(tg.safe_cache_get).parameters["timeout"].default)
    """, env={"KAVU_TILE_CACHE_TIMEOUT": "0.75"}, check=True)
    assert proc.stdout.splitlines()[-1] == "0.75"


@pytest.mark.subprocess
@pytest.mark.parametrize("value,error", [
    ("abc", "ValueError: could not convert string to float: 'abc'"),
    ("0", "ValueError: KAVU_BBOX_TIMEOUT must be a positive number of seconds, not '0'"),
    ("inf", "ValueError: KAVU_BBOX_TIMEOUT must be a positive number of seconds, not 'inf'"),
])
def test_a_bad_setting_fails_the_import(run_python, value, error):
    proc = run_python("import kavu.tile_gate", env={"KAVU_BBOX_TIMEOUT": value})
    assert proc.returncode != 0
    assert proc.stderr.rstrip().splitlines()[-1] == error
