"""Shared fixtures of the Python tests: real PostgreSQL/PostGIS and Redis.

At session start (pytest_configure, before any test module is imported)
a throwaway Redis and a throwaway PostGIS with the small sample cadastre
(dev/sample_data.py) are started on free loopback ports, and the
environment is pointed at them:

    DATABASE_URL   postgresql+asyncpg://kavu@127.0.0.1:PORT/kavu  (host database.get_db)
    KAVU_PG_DSN    postgresql://kavu@127.0.0.1:PORT/kavu          (asyncpg / psql)
    REDIS_HOST, REDIS_PORT, REDIS_DB=0                            (kavu.tile_gate)
    KAVU_*_TIMEOUT                the routes' short time-outs of route_timeouts.SHORT

so that `import kavu.tile_gate` anywhere in the tests sees them. Both are
stopped at session end, also after failures or Ctrl-C (and by the servers'
own atexit / parent-death safety nets otherwise).

Fixtures:
    pg            the PostgresServer (.dsn, .sqlalchemy_url, .port, .psql(sql))
    sample_size   "small"; the facts: sample_data.facts(sample_size) etc.
    sample_facts  sample_data.facts("small")
    redis_server  the RedisServer, flushed; may be stopped / restarted / paused
                  in the test (.stop(), .start(), .restart(), .pause(),
                  .resume(), .debug_sleep(s)); it is running, resumed and
                  flushed again after the test
    db_session    an AsyncSession from the host's SessionLocal, closed afterwards
    host_app      the FastAPI app of host/app.py (skips when kavu.tile_gate cannot be imported)
    client        httpx.AsyncClient over ASGI on host_app, base_url http://testserver;
                  afterwards the database pool and tile_gate's Redis connections of the
                  test's event loop are closed
    client_for    client_for(address=("127.0.0.1", 5000), app=None) makes an httpx.AsyncClient on
                  host_app (or app) whose requests come from that client address (None: no address)
    redis_db      a plain redis.Redis client of the test Redis (the redis_server fixture)
    run_python    run_python(code, env=None, timeout=120, cwd=None) runs code in a fresh
                  interpreter (same sys.executable, PYTHONPATH with host/ and dev/)
                  and returns the CompletedProcess (text stdout/stderr)
"""

import os
import subprocess
import sys
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HOST_DIR = os.path.join(ROOT, "host")
DEV_DIR = os.path.join(ROOT, "dev")
for _d in (DEV_DIR, HOST_DIR):
    if _d not in sys.path:
        sys.path.insert(0, _d)

import route_timeouts  # noqa: E402
import sample_data  # noqa: E402
import services  # noqa: E402
from python_child import child_environment  # noqa: E402

SAMPLE_SIZE = "small"


class _Session(object):
    pg = None
    redis = None


_S = _Session()


def _stop_services():
    for s in (_S.pg, _S.redis):
        if s is not None:
            try:
                s.stop()
            except Exception as e:  # keep going: the other one must stop too
                sys.stderr.write("could not stop %r: %s\n" % (s, e))
    _S.pg = _S.redis = None


def pytest_configure(config):
    config.addinivalue_line("markers", "subprocess: runs code in a fresh interpreter (run_python)")
    if config.getoption("help", False) or _S.pg is not None:
        return
    try:
        services.ensure_installed(quiet=True)
        _S.redis = services.RedisServer().start()
        _S.pg = services.PostgresServer().start()
        sample_data.load(_S.pg.dsn, SAMPLE_SIZE, quiet=True)
    except BaseException as e:
        _stop_services()
        raise pytest.UsageError("could not start the test database and cache: %s" % e) from e
    for k in ("REDIS_PASSWORD", "REDIS_USERNAME"):
        os.environ.pop(k, None)
    os.environ.update(_S.pg.env())
    os.environ.update(_S.redis.env())
    os.environ.update(route_timeouts.environment(route_timeouts.SHORT))


def pytest_unconfigure(config):
    _stop_services()


def pytest_report_header(config):
    if _S.pg is not None:
        return "kavu services: PostGIS %s, Redis %s (sample %s)" % (_S.pg.dsn, _S.redis.url,
                                                                   SAMPLE_SIZE)
    return None


@pytest.fixture(scope="session")
def pg():
    assert _S.pg is not None, "the test PostgreSQL server is not running"
    return _S.pg


@pytest.fixture(scope="session")
def sample_size():
    return SAMPLE_SIZE


@pytest.fixture(scope="session")
def sample_facts():
    return sample_data.facts(SAMPLE_SIZE)


def _redis_healthy(r):
    if r.paused:
        r.resume()
    if not r.running:
        r.start()  # on the same port: clients in this process keep their settings
    r.command("FLUSHALL")


@pytest.fixture
def redis_server():
    r = _S.redis
    assert r is not None, "the test Redis server is not running"
    _redis_healthy(r)
    yield r
    _redis_healthy(r)


@pytest.fixture
async def client_for(host_app):
    """Clients with a chosen client address (None: a request without one), on host_app or `app`."""
    import database
    import httpx

    opened = []

    def make(address=("127.0.0.1", 5000), app=None):
        c = httpx.AsyncClient(transport=httpx.ASGITransport(app=app or host_app, client=address),
                              base_url="http://testserver")
        opened.append(c)
        return c

    yield make
    for c in opened:
        await c.aclose()
    await database.dispose_engine()


@pytest.fixture
def redis_db(redis_server):
    """A plain client of the test Redis, to seed entries and look at what the service stored."""
    import redis

    r = redis.Redis(host=redis_server.host, port=redis_server.port, db=0)
    yield r
    r.close()


@pytest.fixture(autouse=True)
async def _loop_bound_connections_closed():
    """Connections of module-level clients belong to the test's event loop.

    Each test runs on a fresh loop: afterwards tile_gate's Redis pool and the
    host's database pool of that loop are closed, so that no later test
    reuses a connection of a dead loop. Before it, tile_gate's Redis breaker
    is closed.

    An asyncio.Lock belongs to one loop: before Python 3.10 the loop current
    when it was made, from 3.10 the first loop that had to wait on it.
    redis-py's pool makes its lock once, when the module is imported: give
    the pool a fresh lock for this test's loop, or two requests that connect
    at once fail with "attached to (bound to) a different loop".
    """
    tile_gate = sys.modules.get("kavu.tile_gate")
    if tile_gate is not None:
        import asyncio
        tile_gate.redis_client.connection_pool._lock = asyncio.Lock()
        # A test that stalled Redis leaves its worker skipping Redis for the
        # cool-down: each test starts with Redis in use.
        tile_gate.reset_redis_breaker()
    yield
    tile_gate = sys.modules.get("kavu.tile_gate")
    if tile_gate is not None:
        pool = tile_gate.redis_client.connection_pool
        try:
            await pool.disconnect()
        except Exception:  # connections of another (closed) loop: forget them
            pool.reset()
    database = sys.modules.get("database")
    if database is not None and hasattr(database, "dispose_engine"):
        await database.dispose_engine()


@pytest.fixture
async def db_session():
    import database
    session = database.SessionLocal()
    try:
        yield session
    finally:
        await session.close()
        await database.dispose_engine()


@pytest.fixture(scope="session")
def host_app():
    try:
        from kavu.tile_gate import tileGate  # noqa: F401
    except Exception as e:
        pytest.skip("kavu.tile_gate cannot be imported: %s" % e)
    import app as host_app_module
    return host_app_module.app


@pytest.fixture
async def client(host_app):
    import httpx
    import database
    transport = httpx.ASGITransport(app=host_app)
    async with httpx.AsyncClient(transport=transport, base_url="http://testserver") as c:
        yield c
    # Connections belong to this test's event loop: close them with it.
    await database.dispose_engine()
    try:
        from kavu import tile_gate
        await tile_gate.redis_client.connection_pool.disconnect()
    except Exception:
        pass


def _python_path():
    parts = [HOST_DIR, DEV_DIR]
    # absolute: the child runs in another working directory
    parts += [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    return os.pathsep.join(parts)


@pytest.fixture
def run_python(tmp_path):
    """Run `code` in a fresh interpreter; returns subprocess.CompletedProcess."""
    def run(code, env=None, timeout=120, cwd=None, check=False):
        full_env = dict(os.environ)
        full_env["PYTHONPATH"] = _python_path()
        full_env.update(env or {})
        full_env = child_environment({k: v for k, v in full_env.items() if v is not None})
        proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=full_env,
                              cwd=str(cwd or tmp_path), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, universal_newlines=True, timeout=timeout)
        if check and proc.returncode != 0:
            raise AssertionError("child failed (%d):\n%s\n%s" % (proc.returncode, proc.stdout,
                                                                 proc.stderr))
        return proc
    return run
