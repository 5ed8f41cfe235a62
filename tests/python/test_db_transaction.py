"""db_transaction of kavu.tile_gate with real AsyncSessions of the host's database.

Work goes into scratch tables of a schema of their own and is read back
through a second, independent session. To see which of commit, rollback and
close ran, and in which order, the session's own methods are wrapped by
recorders that call straight through to them.
"""

import asyncio

import pytest
from sqlalchemy.exc import IntegrityError, ProgrammingError, SQLAlchemyError
from sqlalchemy.sql import text

import database

tg = pytest.importorskip("kavu.tile_gate")

SCHEMA = "tx_scratch"


@pytest.fixture(scope="module")
def scratch(pg):
    pg.psql("""
        DROP SCHEMA IF EXISTS {s} CASCADE;
        CREATE SCHEMA {s};
        CREATE TABLE {s}.items (id integer PRIMARY KEY, note text NOT NULL);
        CREATE TABLE {s}.deferred_unique (
            id integer,
            CONSTRAINT deferred_unique_id UNIQUE (id) DEFERRABLE INITIALLY DEFERRED);
        CREATE TABLE {s}.parent (id integer PRIMARY KEY);
        CREATE TABLE {s}.child (
            id integer PRIMARY KEY,
            parent_id integer REFERENCES {s}.parent (id) DEFERRABLE INITIALLY DEFERRED);
    """.format(s=SCHEMA))
    yield SCHEMA
    pg.psql("DROP SCHEMA IF EXISTS %s CASCADE;" % SCHEMA)


@pytest.fixture
async def session(scratch, db_session):
    yield db_session


class Recorder(object):
    """Records commit/rollback/close of a real session; the real methods still run."""

    def __init__(self, session):
        self.calls = []
        self.raised = {}
        for name in ("commit", "rollback", "close"):
            setattr(session, name, self._wrap(name, getattr(session, name)))

    def _wrap(self, name, real):
        async def call(*args, **kwargs):
            self.calls.append(name)
            try:
                return await real(*args, **kwargs)
            except BaseException as e:
                self.raised[name] = e
                raise
        return call


async def rows(table, where="true"):
    async with database.SessionLocal() as other:
        result = await other.execute(text("SELECT * FROM %s.%s WHERE %s ORDER BY 1" % (SCHEMA, table, where)))
        return [tuple(r) for r in result.all()]


async def insert_item(session, item_id, note):
    await session.execute(text("INSERT INTO %s.items (id, note) VALUES (:id, :note)" % SCHEMA),
                          {"id": item_id, "note": note})


def assert_closed(session, checked_out):
    """No transaction left on the session and its connection back in the pool."""
    assert not session.in_transaction()
    assert database.pool_checked_out() == checked_out


# ---------------------------------------------------------------------------


async def test_block_that_completes_commits_then_closes(session):
    checked_out = database.pool_checked_out()
    rec = Recorder(session)
    async with tg.db_transaction(session) as yielded:
        assert yielded is session
        await insert_item(session, 1, "committed")
        assert rec.calls == []
    assert rec.calls == ["commit", "close"]
    assert_closed(session, checked_out)
    assert await rows("items", "id = 1") == [(1, "committed")]


async def test_db_is_accepted_as_a_keyword_and_the_block_keeps_using_it(session):
    rec = Recorder(session)
    async with tg.db_transaction(db=session):
        await insert_item(session, 2, "first")
        await insert_item(session, 3, "second")
        result = await session.execute(text("SELECT count(*) FROM %s.items WHERE id IN (2, 3)" % SCHEMA))
        assert result.scalar_one() == 2
    assert rec.calls == ["commit", "close"]
    assert await rows("items", "id IN (2, 3)") == [(2, "first"), (3, "second")]


class BlockFailed(Exception):
    pass


async def test_exception_in_the_block_rolls_back_and_reaches_the_caller_unchanged(session):
    checked_out = database.pool_checked_out()
    rec = Recorder(session)
    boom = BlockFailed("no tile")
    with pytest.raises(BlockFailed) as raised:
        async with tg.db_transaction(session):
            await insert_item(session, 10, "rolled back")
            raise boom
    assert raised.value is boom
    assert rec.calls == ["rollback", "close"]
    assert "rollback" not in rec.raised and "close" not in rec.raised
    assert_closed(session, checked_out)
    assert await rows("items", "id = 10") == []


async def test_sql_error_in_the_block_rolls_back_and_the_caller_sees_it(session):
    rec = Recorder(session)
    with pytest.raises(ProgrammingError) as raised:
        async with tg.db_transaction(session):
            await insert_item(session, 11, "rolled back")
            await session.execute(text('SELECT * FROM %s."NO_SUCH_TABLE"' % SCHEMA))
    assert isinstance(raised.value, SQLAlchemyError)
    assert "NO_SUCH_TABLE" in str(raised.value)
    assert rec.calls == ["rollback", "close"]
    assert await rows("items", "id = 11") == []


async def test_time_out_in_the_block_rolls_back_closes_and_raises_timeout_error(session):
    checked_out = database.pool_checked_out()
    rec = Recorder(session)
    with pytest.raises(asyncio.TimeoutError):
        async with tg.db_transaction(session):
            await insert_item(session, 12, "rolled back")
            await asyncio.wait_for(session.execute(text("SELECT pg_sleep(5)")), timeout=0.2)
    assert rec.calls == ["rollback", "close"]
    assert rec.raised == {}
    assert_closed(session, checked_out)
    assert await rows("items", "id = 12") == []


@pytest.mark.parametrize("awaiting", ["asyncio.sleep", "a query"])
async def test_cancellation_in_the_block_closes_without_rollback(session, awaiting):
    checked_out = database.pool_checked_out()
    rec = Recorder(session)
    inside = asyncio.Event()

    async def request():
        async with tg.db_transaction(session):
            await insert_item(session, 13, "never committed")
            inside.set()
            if awaiting == "a query":
                await session.execute(text("SELECT pg_sleep(10)"))
            else:
                await asyncio.sleep(10)

    task = asyncio.ensure_future(request())
    await asyncio.wait_for(inside.wait(), 10)
    await asyncio.sleep(0.1)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert task.cancelled()
    assert rec.calls == ["close"]
    assert_closed(session, checked_out)
    assert await rows("items", "id = 13") == []


class Interrupt(BaseException):
    pass


async def test_base_exception_that_is_not_an_exception_skips_the_rollback(session):
    rec = Recorder(session)
    stop = Interrupt()
    with pytest.raises(Interrupt) as raised:
        async with tg.db_transaction(session):
            await insert_item(session, 14, "never committed")
            raise stop
    assert raised.value is stop
    assert rec.calls == ["close"]
    assert await rows("items", "id = 14") == []


@pytest.mark.parametrize("statements", [
    ["INSERT INTO {s}.deferred_unique (id) VALUES (7)",
     "INSERT INTO {s}.deferred_unique (id) VALUES (7)"],
    ["INSERT INTO {s}.child (id, parent_id) VALUES (1, 999)"],
], ids=["deferred unique", "deferred foreign key"])
async def test_failing_commit_rolls_back_closes_and_raises_the_commits_error(session, statements):
    checked_out = database.pool_checked_out()
    rec = Recorder(session)
    with pytest.raises(IntegrityError) as raised:
        async with tg.db_transaction(session):
            await insert_item(session, 15, "lost with the failed commit")
            for sql in statements:
                await session.execute(text(sql.format(s=SCHEMA)))  # accepted until the commit
    assert rec.calls == ["commit", "rollback", "close"]
    assert raised.value is rec.raised["commit"]
    assert_closed(session, checked_out)
    assert await rows("items", "id = 15") == []
    assert await rows("deferred_unique") == []
    assert await rows("child") == []


async def test_scopes_one_after_another_on_one_session(session):
    rec = Recorder(session)
    with pytest.raises(BlockFailed):
        async with tg.db_transaction(session):
            await insert_item(session, 16, "rolled back")
            raise BlockFailed()
    async with tg.db_transaction(session):
        await insert_item(session, 17, "committed")
    assert rec.calls == ["rollback", "close", "commit", "close"]
    assert await rows("items", "id IN (16, 17)") == [(17, "committed")]


async def test_failing_rollback_replaces_the_error_and_close_still_runs(session):
    # The server ends the session's backend: the rollback after the block's error fails.
    pid = (await session.execute(text("SELECT pg_backend_pid()"))).scalar_one()
    async with database.SessionLocal() as other:
        assert (await other.execute(text("SELECT pg_terminate_backend(:pid)"), {"pid": pid})).scalar_one()
    rec = Recorder(session)
    boom = BlockFailed("lost connection")
    with pytest.raises(Exception) as raised:
        async with tg.db_transaction(session):
            raise boom
    assert rec.calls == ["rollback", "close"]
    assert raised.value is rec.raised["rollback"]
    assert raised.value.__context__ is boom
    assert "close" not in rec.raised


# A scope whose session has nothing begun and nothing to flush has nothing to commit; it
# still leaves the session closed, and a session that is listened to, or holds an object
# to flush, gets its commit: (what the block does, the session events heard).
IDLE_CASES = {
    "nothing: closed, nothing heard": (None, []),
    "a listener of the commit hears it": ("after_commit", ["after_commit"]),
    "a listener of the transaction's start hears it": ("after_transaction_create", ["after_transaction_create"]),
    "a listener of the transaction's end hears it": ("after_transaction_end", ["after_transaction_end"]),
    "a listener before the commit hears it": ("before_commit", ["before_commit"]),
}


@pytest.mark.parametrize("case", list(IDLE_CASES))
async def test_a_scope_with_nothing_begun(session, case):
    from sqlalchemy import event

    listened, expected = IDLE_CASES[case]
    heard = []
    if listened:
        event.listen(session.sync_session, listened, lambda *args: heard.append(listened))
    checked_out = database.pool_checked_out()
    async with tg.db_transaction(session) as yielded:
        assert yielded is session
    assert heard == expected
    assert_closed(session, checked_out)


async def test_a_scope_with_an_object_to_flush_commits_it(session):
    from sqlalchemy import Column, Integer, MetaData, Table, Text
    from sqlalchemy.orm import registry

    class Item(object):
        pass

    items = Table("items", MetaData(schema=SCHEMA), Column("id", Integer, primary_key=True), Column("note", Text))
    registry().map_imperatively(Item, items)
    item = Item()
    item.id, item.note = 31, "flushed at the commit"
    session.add(item)
    async with tg.db_transaction(session):
        pass
    assert await rows("items", "id = 31") == [(31, "flushed at the commit")]
