"""Database pool settings of the host application, and whether they fit the server.

Every worker process has its own pool, so a deployment opens up to
workers x (DB_POOL_SIZE + DB_MAX_OVERFLOW) connections. Past the server's
limit each further connection fails at once with "sorry, too many clients
already"; a pool that fits makes a request wait for a connection instead,
at most DB_POOL_TIMEOUT seconds.

    DB_POOL            "null": no pool, a connection per session
    DB_POOL_SIZE       connections each worker keeps open
    DB_MAX_OVERFLOW    connections a worker may open beyond those under load
    DB_POOL_TIMEOUT    seconds a session waits for a connection of a full pool (10)
    DB_POOL_RECYCLE    seconds after which a pooled connection is replaced (1800)
    DB_CONNECT_TIMEOUT seconds to open a connection (10)
    DB_PING_TIMEOUT    seconds a pooled connection has to answer its check at checkout (1)
    DB_PING_AFTER_IDLE seconds idle after which a pooled connection is checked at checkout (0.5)
    KAVU_WORKERS       worker processes sharing the server (WEB_CONCURRENCY, else 1)

Leave DB_POOL_SIZE and DB_MAX_OVERFLOW unset and the app sizes each
worker's pool at start-up from what the server allows (connections_allowed:
max_connections less the reserved slots and the other clients' sessions):
half of it divided by the workers (sizes_for), a third kept open and the
rest as overflow; without
an answer from the server it takes FALLBACK_SIZE + FALLBACK_OVERFLOW. Set
and too large for the server, start-up logs one warning per deployment.
"""

import asyncio
import os
import tempfile
from typing import Mapping, NamedTuple, Optional

# Used when the server cannot be asked: 7 workers of 10 stay within PostgreSQL's default of 100.
FALLBACK_SIZE = 5
FALLBACK_OVERFLOW = 5
# A worker never needs more than this: the largest pool the app ever used (10 + 20).
MAX_PER_WORKER = 30
HOST_APPLICATION = "kavu-host"  # the application_name of the app's own sessions

ALLOWANCE_SQL = """
SELECT current_setting('max_connections')::int AS max_connections,
       current_setting('superuser_reserved_connections')::int
         + coalesce(nullif(current_setting('reserved_connections', true), ''), '0')::int AS reserved,
       (SELECT count(*) FROM pg_stat_activity
         WHERE backend_type = 'client backend' AND pid <> pg_backend_pid()
           AND coalesce(application_name, '') <> $1)::int AS others
"""


class PoolSettings(NamedTuple):
    size: Optional[int] = None          # None: sized from the server at start-up
    max_overflow: Optional[int] = None
    timeout: float = 10.0
    recycle: float = 1800.0
    connect_timeout: float = 10.0
    ping_timeout: float = 1.0
    ping_after_idle: float = 0.5
    null_pool: bool = False

    @classmethod
    def from_env(cls, environ: Optional[Mapping[str, str]] = None) -> "PoolSettings":
        env = os.environ if environ is None else environ
        d = cls()
        return cls(size=_number(env, "DB_POOL_SIZE", None, int, 0),
                   max_overflow=_number(env, "DB_MAX_OVERFLOW", None, int, 0),
                   timeout=_number(env, "DB_POOL_TIMEOUT", d.timeout, float, 0),
                   recycle=_number(env, "DB_POOL_RECYCLE", d.recycle, float, -1),
                   connect_timeout=_number(env, "DB_CONNECT_TIMEOUT", d.connect_timeout, float, 0),
                   ping_timeout=_number(env, "DB_PING_TIMEOUT", d.ping_timeout, float, 0),
                   ping_after_idle=_number(env, "DB_PING_AFTER_IDLE", d.ping_after_idle, float, 0),
                   null_pool=env.get("DB_POOL", "").strip().lower() == "null")

    @property
    def sized(self) -> bool:
        """Both sizes are given (otherwise they come from the server's limit)."""
        return self.size is not None and self.max_overflow is not None

    def with_sizes(self, size: int, max_overflow: int) -> "PoolSettings":
        return self._replace(size=size, max_overflow=max_overflow)

    def with_fallback_sizes(self) -> "PoolSettings":
        return self._replace(size=FALLBACK_SIZE if self.size is None else self.size,
                             max_overflow=FALLBACK_OVERFLOW if self.max_overflow is None
                             else self.max_overflow)

    def per_worker(self) -> int:
        s = self.with_fallback_sizes()
        return 1 if self.null_pool else s.size + s.max_overflow


class Allowance(NamedTuple):
    """What the server allows the app: max_connections less reserved slots and other sessions."""
    max_connections: int
    reserved: int
    others: int

    @property
    def connections_allowed(self) -> int:
        return max(self.max_connections - self.reserved - self.others, 0)


def workers(environ: Optional[Mapping[str, str]] = None) -> int:
    env = os.environ if environ is None else environ
    for name in ("KAVU_WORKERS", "WEB_CONCURRENCY"):
        n = _number(env, name, None, int, 1)
        if n is not None:
            return n
    return 1


def sizes_for(allowance: Allowance, worker_count: int):
    """(pool size, overflow) of one worker: its share of half the server, a third kept open.

    Half: a pooled connection dropped because its server process froze keeps
    its slot until that process ends, and the pool opens another in its place.
    """
    share = min(max(allowance.connections_allowed // (2 * max(worker_count, 1)), 2), MAX_PER_WORKER)
    size = max(share // 3, 1)
    return size, share - size


def misfit_warning(settings: PoolSettings, allowance: Allowance, worker_count: int) -> Optional[str]:
    """The warning for pools that together exceed the server's allowance, else None."""
    s = settings.with_fallback_sizes()
    wanted = worker_count * settings.per_worker()
    if wanted <= allowance.connections_allowed:
        return None
    shape = "1 (no pool)" if settings.null_pool else "(%d + %d overflow)" % (s.size, s.max_overflow)
    return ("database pools exceed the server's connection limit: %d worker(s) x %s = %d connections, "
            "the server allows %d (max_connections %d - %d reserved - %d other sessions); under load "
            "the connections beyond that fail with \"too many clients\". Lower DB_POOL_SIZE and "
            "DB_MAX_OVERFLOW (unset, each worker takes its share of the server), run fewer workers "
            "(KAVU_WORKERS) or raise max_connections."
            % (worker_count, shape, wanted, allowance.connections_allowed,
               allowance.max_connections, allowance.reserved, allowance.others))


async def read_allowance(dsn: str, timeout: float) -> Allowance:
    """Ask the server (one short connection of its own, `dsn` in libpq form) what it allows."""
    import asyncpg

    async def ask():
        conn = await asyncpg.connect(dsn, timeout=timeout, server_settings={"application_name": HOST_APPLICATION})
        try:
            row = await conn.fetchrow(ALLOWANCE_SQL, HOST_APPLICATION)
        finally:
            await conn.close(timeout=timeout)
        return Allowance(row["max_connections"], row["reserved"], row["others"])

    return await asyncio.wait_for(ask(), timeout)


def first_in_deployment() -> bool:
    """True in one worker of a uvicorn deployment (the first to ask), and in a lone process.

    Workers of one supervisor share its pid and start time; a marker file named
    after them lets one worker speak for all, and a respawned worker stays quiet.
    """
    parent = os.getppid()
    try:
        with open("/proc/%d/stat" % parent) as f:
            started = f.read().rsplit(")", 1)[1].split()[19]
    except (OSError, IndexError):
        return True
    marker = os.path.join(tempfile.gettempdir(), "kavu-pool-check-%d-%s" % (parent, started))
    try:
        os.close(os.open(marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600))
        return True
    except FileExistsError:
        return False
    except OSError:
        return True


def _number(env, name, default, kind, minimum):
    raw = env.get(name, "").strip()
    if not raw:
        return default
    try:
        value = kind(raw)
    except ValueError:
        raise ValueError("%s must be a number, not %r" % (name, raw)) from None
    if value < minimum:
        raise ValueError("%s must be at least %s, not %r" % (name, minimum, raw))
    return value
