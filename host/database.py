"""Database sessions of the host application (SQLAlchemy asyncio over asyncpg).

    from database import get_db

    @router.get("/x")
    async def handler(db: AsyncSession = Depends(get_db)): ...

The URL comes from the environment variable DATABASE_URL (a plain
"postgresql://" URL is used with the asyncpg driver), read when the first
session is made, so setting the variable any time before the first request
works.

asyncpg connections belong to the event loop that opened them, so there is
one engine (and pool) per running event loop: a server has exactly one; test
clients that run each test or request on a fresh loop get a fresh pool and
never reuse a connection of a dead loop. dispose_engine() closes the pool of
the current loop (the app does so at shutdown).

The pool's settings (DB_POOL_SIZE, DB_MAX_OVERFLOW, DB_POOL_TIMEOUT, ...) are
described in pool_settings.py; fit_pool_to_server() sizes the pool from the
server's connection limit, or warns when the given sizes exceed it (the app
awaits it at start-up, before the first pool is made).
"""

import asyncio
import os
import threading
import time
import weakref
from typing import AsyncIterator, Dict, Optional

from sqlalchemy import event, exc
from sqlalchemy.ext.asyncio import AsyncEngine, AsyncSession, async_sessionmaker, create_async_engine
from sqlalchemy.engine import make_url
from sqlalchemy.pool import NullPool

from logger import get_logger
from pool_settings import PoolSettings, misfit_warning, read_allowance, sizes_for
import pool_settings

try:
    from sqlalchemy.util.concurrency import await_ as _await  # SQLAlchemy 2.1
except ImportError:
    from sqlalchemy.util.concurrency import await_only as _await

DEFAULT_DATABASE_URL = "postgresql+asyncpg://kavu@127.0.0.1:5432/kavu"


def database_url() -> str:
    url = os.environ.get("DATABASE_URL") or DEFAULT_DATABASE_URL
    for prefix in ("postgresql://", "postgres://"):
        if url.startswith(prefix):
            return "postgresql+asyncpg://" + url[len(prefix):]
    return url


log = get_logger("kavu.host.database")

# Read when the first pool is made; fit_pool_to_server() may settle the sizes before that.
_settings = None  # type: Optional[PoolSettings]


def settings() -> PoolSettings:
    global _settings
    if _settings is None:
        _settings = PoolSettings.from_env()
    return _settings


# When the pool last heard from a connection: opened, or handed back after use.
_LAST_USE = "kavu_last_use"


def _note_use(dbapi_connection, connection_record):
    """Pool connect and checkin: the connection has just answered (or was just opened)."""
    if dbapi_connection is not None:
        connection_record.info[_LAST_USE] = time.monotonic()


def _recently_used(driver, connection_record) -> bool:
    idle_limit = settings().ping_after_idle
    last_use = connection_record.info.get(_LAST_USE)
    return (idle_limit > 0 and last_use is not None and time.monotonic() - last_use < idle_limit
            and not driver.is_closed())


def _ping_within_bound(dbapi_connection, connection_record, connection_proxy):
    """Pool checkout: a pooled connection answers a ping within PING_TIMEOUT, or is dropped.

    In place of SQLAlchemy's pre-ping, whose ping has no bound: a connection
    whose server process is frozen, or that lost its server process without
    noticing, would hold the request (and its time-out could not cut it off,
    since the request has no connection to terminate yet). Here it is
    terminated at once and the pool connects afresh.

    A connection opened or handed back less than PING_AFTER_IDLE ago is lent
    without the ping, as pools commonly do: under load that is nearly every
    checkout, and the round trip would cost each statement as much again.
    What the ping would have caught in that window the statement meets
    instead: a lost server process is read again on a fresh connection, a
    frozen one is cut off at the statement's time-out.
    """
    driver = dbapi_connection.driver_connection
    if _recently_used(driver, connection_record):
        return
    try:
        _await(asyncio.wait_for(driver.fetchrow(";"), settings().ping_timeout))
    except BaseException as e:
        driver.terminate()
        if not isinstance(e, Exception):  # a cancellation goes on as it is
            raise
        raise exc.DisconnectionError("pooled connection failed its ping: %r" % (e,)) from e


class _Pool(object):
    """An engine, its session factory and a count of connections checked out."""

    def __init__(self, loop: Optional[asyncio.AbstractEventLoop]):
        url = database_url()
        pool = settings().with_fallback_sizes()
        kwargs = {
            "connect_args": {
                "timeout": pool.connect_timeout,
                # Tile queries are prepared statements; custom plans plan each
                # run for its own envelope instead of the generic plan that
                # PostgreSQL may switch to after five runs.
                "server_settings": {"application_name": pool_settings.HOST_APPLICATION,
                                    "plan_cache_mode": "force_custom_plan"},
            },
        }
        if pool.null_pool:
            kwargs["poolclass"] = NullPool
        else:
            kwargs.update(pool_size=pool.size, max_overflow=pool.max_overflow,
                          pool_timeout=pool.timeout, pool_recycle=pool.recycle)
        self.url = url
        self.loop_ref = weakref.ref(loop) if loop is not None else None
        self.engine = create_async_engine(url, **kwargs)  # type: AsyncEngine
        self.sessionmaker = async_sessionmaker(self.engine, class_=AsyncSession,
                                               expire_on_commit=False, autoflush=False)
        self.checked_out = 0
        self._lock = threading.Lock()
        event.listen(self.engine.sync_engine.pool, "connect", _note_use)
        event.listen(self.engine.sync_engine.pool, "checkin", _note_use)
        event.listen(self.engine.sync_engine.pool, "checkout", _ping_within_bound)
        event.listen(self.engine.sync_engine.pool, "checkout", self._on_checkout)
        event.listen(self.engine.sync_engine.pool, "checkin", self._on_checkin)

    def _on_checkout(self, *args):
        with self._lock:
            self.checked_out += 1

    def _on_checkin(self, *args):
        with self._lock:
            self.checked_out -= 1

    def loop_closed(self) -> bool:
        if self.loop_ref is None:
            return False
        loop = self.loop_ref()
        return loop is None or loop.is_closed()


_pools: Dict[int, _Pool] = {}  # keyed by id() of the event loop (0: no loop)
_pools_lock = threading.Lock()
_recent = None  # type: Optional[_Pool]  # the pool found last: a server asks for its one loop's every time


def _current_loop() -> Optional[asyncio.AbstractEventLoop]:
    try:
        return asyncio.get_running_loop()
    except RuntimeError:
        return None


def _pool(create: bool = True) -> Optional[_Pool]:
    global _recent
    loop = _current_loop()
    recent = _recent
    if loop is not None and recent is not None and recent.loop_ref is not None and recent.loop_ref() is loop:
        return recent
    key = id(loop) if loop is not None else 0
    with _pools_lock:
        # Forget pools of loops that are gone; their connections cannot be used any more.
        for k in [k for k, p in _pools.items() if p.loop_closed()]:
            del _pools[k]
        p = _pools.get(key)
        if p is not None and p.loop_ref is not None and p.loop_ref() is not loop:
            p = None  # a new loop reusing a dead loop's id
        if p is None and create:
            p = _pools[key] = _Pool(loop)
        _recent = p
        return p


def get_engine() -> AsyncEngine:
    """The async engine of the running event loop (created on first use)."""
    return _pool().engine


def SessionLocal(**kwargs) -> AsyncSession:
    """A new AsyncSession on the engine of the running event loop.

    Use it inside the event loop: ``async with SessionLocal() as session: ...``.
    """
    return _pool().sessionmaker(**kwargs)


async def get_db() -> AsyncIterator[AsyncSession]:
    """FastAPI dependency: one session per request, always closed afterwards.

    Closing is idempotent, so a handler (or its transaction helper) may close
    the session itself; the close here then does nothing. The close is
    shielded so that a cancelled request still hands its connection back.
    A session that holds nothing (no transaction, so no connection, and no
    objects), as after a cache hit or its handler's own close, has nothing
    to hand back: it is left as it is, without the task and the greenlet
    of a close.
    """
    session = SessionLocal()
    try:
        yield session
    finally:
        if _holds_anything(session):
            await asyncio.shield(session.close())


def _holds_anything(session: AsyncSession) -> bool:
    return session.in_transaction() or len(session.identity_map) > 0 or bool(session.new) or bool(session.deleted)


def pool_checked_out() -> int:
    """Connections currently checked out of all pools (0 when every session is closed).

    A queue pool counts them itself; the events are the count of a pool
    without a queue. (A connection that fails its check at checkout is
    checked in without having been checked out, so the events alone may
    count below zero.)
    """
    with _pools_lock:
        pools = list(_pools.values())
    return sum(p.engine.sync_engine.pool.checkedout() if hasattr(p.engine.sync_engine.pool, "checkedout")
               else p.checked_out for p in pools)


def pool_size() -> int:
    """Connections all pools hold, checked in or out."""
    with _pools_lock:
        pools = list(_pools.values())
    total = 0
    for p in pools:
        pool = p.engine.sync_engine.pool
        if hasattr(pool, "checkedin") and hasattr(pool, "checkedout"):
            total += pool.checkedin() + pool.checkedout()
    return total


def pool_status() -> str:
    p = _pool(create=False)
    return p.engine.sync_engine.pool.status() if p is not None else "no pool"


async def fit_pool_to_server(worker_count: int, warn: bool = True) -> PoolSettings:
    """Settle the pool's sizes against what the server allows; returns the settings in force.

    Unset sizes become this worker's share of the server's allowance; given
    sizes that together exceed it are kept, and logged as a warning (when
    `warn`). A server that does not answer within DB_CONNECT_TIMEOUT (at most
    3 s) leaves the settings as they are (the fallback sizes where unset).
    """
    global _settings
    current = settings()
    try:
        dsn = make_url(database_url()).set(drivername="postgresql").render_as_string(hide_password=False)
        allowance = await read_allowance(dsn, min(current.connect_timeout, 3.0))
    except Exception as e:
        log.warning("database connection limit not known (%s); pool of %d + %d overflow per worker"
                    % (e, *current.with_fallback_sizes()[:2]))
        return current
    if not current.sized and not current.null_pool:
        size, overflow = sizes_for(allowance, worker_count)
        _settings = current.with_sizes(current.size if current.size is not None else size,
                                       current.max_overflow if current.max_overflow is not None
                                       else overflow)
    message = misfit_warning(settings(), allowance, worker_count)
    if message is not None and warn:
        log.warning(message)
    return settings()


async def dispose_engine() -> None:
    """Close the pool of the running event loop; the next session opens a new one."""
    loop = _current_loop()
    key = id(loop) if loop is not None else 0
    global _recent
    with _pools_lock:
        p = _pools.pop(key, None)
        _recent = None
    if p is not None:
        await p.engine.dispose()
