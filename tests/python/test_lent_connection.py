"""A tile statement on a connection that the session's engine lends, or on the session's own.

Where the session would show no difference (SQLAlchemy's own choice of bind,
one asyncpg engine, no transaction begun, no listener of its begin or of its
execute), the statement takes a connection straight from the engine's pool
and gives it back after; the session is still committed and closed. Each
other session gets the statement on its own connection: these tests tell the
two apart by the session's connection() being asked for, and check what the
other sessions rely on (the host's transaction, its listener, its routing of
binds).
"""
import pytest
import sample_data

tile_gate = pytest.importorskip("kavu.tile_gate")

pytestmark = pytest.mark.usefixtures("redis_server")

TILE = "/gis/plots/%d/%d/%d.pbf" % sample_data.known_tile(16, "plots", "small")


def session_class():
    from sqlalchemy.ext.asyncio import AsyncSession

    class CountingSession(AsyncSession):
        """An AsyncSession that counts the calls for its own connection."""
        connections_asked = 0

        async def connection(self, *args, **kwargs):
            type(self).connections_asked += 1
            return await super().connection(*args, **kwargs)

    return CountingSession


async def plain(cls, engine):
    return cls(engine)


async def transaction_begun(cls, engine):
    from sqlalchemy import text
    session = cls(engine)
    await session.execute(text("SELECT 1"))
    return session


async def listening_to_begin(cls, engine):
    from sqlalchemy import event
    session = cls(engine)
    event.listen(session.sync_session, "after_begin", lambda *args: begins.append(args))
    return session


begins = []

# (session the host's get_db gives, connections of its own the statement asks for)
SESSIONS = {
    "plain session: the engine lends": (plain, 0),
    "transaction begun by the host": (transaction_begun, 1),
    "host listens to the session's begin": (listening_to_begin, 1),
}


@pytest.fixture
def host_sessions(host_app):
    """Routes get their session from `make(cls, engine)` for this test."""
    import database

    made = []

    def use(make):
        async def get_db():
            cls = session_class()
            session = await make(cls, database.get_engine())
            made.append((cls, session))
            try:
                yield session
            finally:
                await session.close()

        host_app.dependency_overrides[database.get_db] = get_db

    yield use, made
    host_app.dependency_overrides.clear()


@pytest.mark.parametrize("name", list(SESSIONS))
async def test_the_statement_runs_where_the_session_would_run_it(client, redis_db, host_sessions, name):
    import database

    use, made = host_sessions
    make, own_connections = SESSIONS[name]
    del begins[:]
    redis_db.flushdb()
    reference = await client.get(TILE)  # the host's own get_db
    assert reference.status_code == 200 and reference.headers.get("x-cache") != "HIT"
    use(make)
    for _ in range(3):
        redis_db.flushdb()
        r = await client.get(TILE)
        assert (r.status_code, r.content) == (200, reference.content)
        assert r.headers.get("x-cache") != "HIT"
        assert database.pool_checked_out() == 0  # the lent connection went back
    cls, _ = made[-1]
    assert [c.connections_asked for c, _ in made] == [own_connections] * 3
    assert len(begins) == (3 if make is listening_to_begin else 0)


async def test_a_session_that_routes_its_bind_elsewhere_is_followed(client, redis_db, host_sessions, pg):
    """A Session that picks another engine (here a database without the tables) gets the statement there."""
    from sqlalchemy.ext.asyncio import AsyncSession, create_async_engine
    from sqlalchemy.orm import Session
    import database

    other = create_async_engine(database.database_url().rsplit("/", 1)[0] + "/postgres")

    class RoutingSession(Session):
        def get_bind(self, *args, **kwargs):
            return other.sync_engine

    async def routed(cls, engine):
        return AsyncSession(engine, sync_session_class=RoutingSession)

    use, _ = host_sessions
    use(routed)
    try:
        redis_db.flushdb()
        r = await client.get(TILE)
        assert (r.status_code, r.json()) == (500, {"detail": "Database error"})
    finally:
        await other.dispose()
