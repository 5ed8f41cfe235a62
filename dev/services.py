#!/usr/bin/env python3
"""Throwaway PostgreSQL/PostGIS and Redis servers for development, tests and benchmarks.

Library use::

    from services import PostgresServer, RedisServer
    with PostgresServer() as pg, RedisServer() as redis:
        print(pg.sqlalchemy_url, pg.dsn, redis.url)

Command line::

    python dev/services.py install            # apt-get what is missing
    python dev/services.py start [--sample small|large] [--workers N] [-- CMD ...]
    python dev/services.py status
    python dev/services.py stop-all [--force] # kill leftovers

Every server listens on a free loopback port, keeps its data in a fresh
directory under the state directory (/tmp/kavu-services, or
$KAVU_SERVICES_STATE) and runs in its own process group as the unprivileged
account "kavu" when we are root (PostgreSQL refuses to run as root). Each
server directory holds a small JSON record (pids, port, owner) so that
``stop-all`` can find and end servers whose owning process died without
cleaning up. Servers also die with the thread that started them
(PR_SET_PDEATHSIG) when that is the main thread, are stopped at interpreter
exit (atexit) and on SIGTERM/SIGHUP.

Only the standard library is used, so the script runs under any Python 3.8+.
"""

from __future__ import annotations

import argparse
import atexit
import ctypes
import ctypes.util
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from typing import Dict, List, Optional, Sequence, Tuple

STATE_DIR = os.environ.get("KAVU_SERVICES_STATE", "/tmp/kavu-services")
PG_BIN = os.environ.get("KAVU_PG_BIN", "/usr/lib/postgresql/15/bin")
POSTGIS_CONTROL = os.environ.get(
    "KAVU_POSTGIS_CONTROL", "/usr/share/postgresql/15/extension/postgis.control"
)
SERVICE_USER = os.environ.get("KAVU_SERVICE_USER", "kavu")
PG_PACKAGE = "postgresql-15-postgis-3"
REDIS_PACKAGE = "redis-server"
LOOPBACK = "127.0.0.1"

_PR_SET_PDEATHSIG = 1


class ServiceError(RuntimeError):
    """A throwaway server could not be installed, started or stopped."""


def _say(msg: str) -> None:
    print("[services] " + msg, file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------
# Installation


def redis_server_binary() -> Optional[str]:
    explicit = os.environ.get("KAVU_REDIS_SERVER")
    if explicit:
        return explicit if os.access(explicit, os.X_OK) else None
    return shutil.which("redis-server") or (
        "/usr/bin/redis-server" if os.access("/usr/bin/redis-server", os.X_OK) else None
    )


def _pg_tool(name: str) -> str:
    return os.path.join(PG_BIN, name)


def postgres_available() -> bool:
    return all(os.access(_pg_tool(t), os.X_OK) for t in ("postgres", "initdb", "pg_isready"))


def missing_packages() -> List[str]:
    missing = []
    if not (postgres_available() and os.path.exists(POSTGIS_CONTROL)):
        missing.append(PG_PACKAGE)
    if redis_server_binary() is None:
        missing.append(REDIS_PACKAGE)
    return missing


_apt_updated = False


def _install_hint(pkgs: Sequence[str]) -> str:
    return (
        "Install them yourself (as root: apt-get update && apt-get install -y "
        + " ".join(pkgs)
        + "), or point KAVU_PG_BIN at a PostgreSQL 15 bin directory whose server has "
        "PostGIS 3 (and KAVU_POSTGIS_CONTROL at its postgis.control) and KAVU_REDIS_SERVER "
        "at a redis-server binary."
    )


def ensure_installed(quiet: bool = False) -> None:
    """Install Debian's PostGIS and Redis packages when they are missing.

    Runs ``apt-get update`` once and then ``apt-get install`` for what is
    missing; raises ServiceError naming the packages and the way to supply
    them when that is impossible or fails.
    """
    global _apt_updated
    missing = missing_packages()
    if not missing:
        if not quiet:
            _say("PostgreSQL 15 with PostGIS and redis-server are installed")
        return
    if os.geteuid() != 0:
        raise ServiceError(
            "missing: " + ", ".join(missing) + " (not root, so apt-get cannot be used). "
            + _install_hint(missing)
        )
    if shutil.which("apt-get") is None:
        raise ServiceError("missing: " + ", ".join(missing) + " and apt-get is not available. "
                           + _install_hint(missing))
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    # Keep package scripts from starting system-wide services (Debian starts a
    # "main" cluster and a redis-server on their default ports otherwise).
    policy = "/usr/sbin/policy-rc.d"
    made_policy = False
    if not os.path.exists(policy):
        with open(policy, "w") as f:
            f.write("#!/bin/sh\nexit 101\n")
        os.chmod(policy, 0o755)
        made_policy = True
    try:
        if not _apt_updated:
            _say("apt-get update")
            r = subprocess.run(["apt-get", "update"], env=env)
            if r.returncode != 0:
                raise ServiceError("apt-get update failed (exit %d); cannot install %s. %s"
                                   % (r.returncode, ", ".join(missing), _install_hint(missing)))
            _apt_updated = True
        _say("apt-get install " + " ".join(missing))
        r = subprocess.run(["apt-get", "install", "-y", "--no-install-recommends"] + missing, env=env)
        if r.returncode != 0:
            raise ServiceError("apt-get install %s failed (exit %d). %s"
                               % (" ".join(missing), r.returncode, _install_hint(missing)))
    finally:
        if made_policy:
            try:
                os.unlink(policy)
            except OSError:
                pass
    still = missing_packages()
    if still:
        raise ServiceError("still missing after apt-get install: " + ", ".join(still) + ". "
                           + _install_hint(still))


# ---------------------------------------------------------------------------
# Processes, ports, accounts


def free_port(host: str = LOOPBACK) -> int:
    """A TCP port on `host` that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def port_is_free(port: int, host: str = LOOPBACK) -> bool:
    """True when a listening socket could bind the port now (TIME_WAIT ignored)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((host, port))
        except OSError:
            return False
        return True


def port_accepts(port: int, host: str = LOOPBACK, timeout: float = 0.5) -> bool:
    try:
        with socket.create_connection((host, port), timeout=timeout):
            return True
    except OSError:
        return False


def _proc_stat(pid: int) -> Optional[Tuple[str, int, int]]:
    """(state, pgid, starttime) of a live process, None when it is gone or a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            data = f.read()
    except OSError:
        return None
    fields = data[data.rindex(")") + 2:].split()
    state = fields[0]
    if state in ("Z", "X"):
        return None
    return state, int(fields[2]), int(fields[19])


def _proc_starttime(pid: int) -> Optional[int]:
    st = _proc_stat(pid)
    return st[2] if st else None


def _alive(pid: Optional[int], starttime: Optional[int] = None) -> bool:
    if not pid:
        return False
    st = _proc_stat(pid)
    if st is None:
        return False
    return starttime is None or st[2] == starttime


def _proc_ppid(pid: int) -> Optional[int]:
    try:
        with open("/proc/%d/stat" % pid) as f:
            data = f.read()
    except OSError:
        return None
    return int(data[data.rindex(")") + 2:].split()[1])


def _family(pid: int, directory: Optional[str] = None, exe: Optional[str] = None) -> List[int]:
    """A server and its helpers: its process group, its descendants and, when
    `directory` is given, every process of the binary `exe` working inside it
    (PostgreSQL's children start sessions of their own, but all run in the
    data directory)."""
    procs = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            st = _proc_stat(int(name))
            if st is not None:
                procs[int(name)] = st
    found = {p for p, st in procs.items() if p == pid or st[1] == pid}
    if directory:
        root = os.path.realpath(directory) + os.sep
        for p in procs:
            try:
                if (os.path.realpath(os.readlink("/proc/%d/cwd" % p)) + os.sep).startswith(root) \
                        and (exe is None or os.path.realpath(os.readlink("/proc/%d/exe" % p)) == exe):
                    found.add(p)
            except OSError:
                pass
    grew = True
    while grew:
        grew = False
        for p in procs:
            if p not in found and _proc_ppid(p) in found:
                found.add(p)
                grew = True
    return sorted(found)


def _service_account() -> Optional[Tuple[int, int]]:
    """(uid, gid) to run servers as, or None to run them as ourselves."""
    if os.geteuid() != 0:
        return None
    for attempt in range(2):
        try:
            pw = pwd.getpwnam(SERVICE_USER)
            return pw.pw_uid, pw.pw_gid
        except KeyError:
            pass
        if attempt == 0 and shutil.which("useradd"):
            subprocess.run(
                ["useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent",
                 "--shell", "/usr/sbin/nologin", "--user-group", SERVICE_USER],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            )
    try:
        pw = pwd.getpwnam("nobody")
    except KeyError:
        raise ServiceError("could not create the system user %r (useradd) and there is no "
                           "'nobody' account; create an unprivileged user and set "
                           "KAVU_SERVICE_USER to it" % SERVICE_USER) from None
    _say("could not create user %r; running servers as 'nobody'" % SERVICE_USER)
    return pw.pw_uid, pw.pw_gid


_libc = None


def _prctl_pdeathsig(sig: int) -> None:
    global _libc
    if _libc is None:
        _libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
    _libc.prctl(_PR_SET_PDEATHSIG, sig, 0, 0, 0)


def _child_env() -> Dict[str, str]:
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C", "LANG": "C"}
    if "TZ" in os.environ:
        env["TZ"] = os.environ["TZ"]
    return env


def _run_as(argv: Sequence[str], account: Optional[Tuple[int, int]], log=None,
            cwd: Optional[str] = None) -> subprocess.CompletedProcess:
    """Run a short command as `account` and wait for it."""
    def pre():
        if account is not None:
            os.setgroups([])
            os.setgid(account[1])
            os.setuid(account[0])
    return subprocess.run(list(argv), stdin=subprocess.DEVNULL,
                          stdout=log if log is not None else subprocess.PIPE,
                          stderr=subprocess.STDOUT, preexec_fn=pre, env=_child_env(),
                          cwd=cwd or "/", universal_newlines=True)


def _spawn(argv: Sequence[str], account: Optional[Tuple[int, int]], log_path: str,
           die_with_parent: bool, deathsig: int = signal.SIGKILL,
           env: Optional[Dict[str, str]] = None, cwd: Optional[str] = None) -> subprocess.Popen:
    """Start a long-running process in its own session/process group."""
    parent = os.getpid()
    if die_with_parent:
        _prctl_pdeathsig(0)  # load libc before forking

    def pre():
        if account is not None:
            os.setgroups([])
            os.setgid(account[1])
            os.setuid(account[0])
        if die_with_parent:
            # After the uid change: changing credentials clears the setting.
            _prctl_pdeathsig(deathsig)
            if os.getppid() != parent:
                os._exit(1)

    log = open(log_path, "ab")
    try:
        return subprocess.Popen(list(argv), stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT, start_new_session=True,
                                preexec_fn=pre, env=env if env is not None else _child_env(),
                                cwd=cwd or "/", close_fds=True)
    finally:
        log.close()


def _tail(path: str, lines: int = 25) -> str:
    try:
        with open(path, "rb") as f:
            data = f.read().decode("utf-8", "replace")
    except OSError:
        return "(no log)"
    return "\n".join(data.splitlines()[-lines:])


# ---------------------------------------------------------------------------
# State records and clean-up


def _ensure_state_dir() -> None:
    if not os.path.isdir(STATE_DIR):
        os.makedirs(STATE_DIR, exist_ok=True)
        try:
            os.chmod(STATE_DIR, 0o1777)
        except OSError:
            pass


def _new_server_dir(kind: str, account: Optional[Tuple[int, int]]) -> str:
    _ensure_state_dir()
    d = tempfile.mkdtemp(prefix=kind + "-", dir=STATE_DIR)
    if account is not None:
        os.chown(d, account[0], account[1])
    return d


def _record_path(d: str) -> str:
    return os.path.join(d, "server.json")


def _write_record(d: str, rec: Dict) -> None:
    tmp = _record_path(d) + ".tmp"
    with open(tmp, "w") as f:
        json.dump(rec, f)
    os.replace(tmp, _record_path(d))


def _read_records() -> List[Dict]:
    out = []
    if not os.path.isdir(STATE_DIR):
        return out
    for name in sorted(os.listdir(STATE_DIR)):
        d = os.path.join(STATE_DIR, name)
        if not os.path.isdir(d):
            continue
        try:
            with open(_record_path(d)) as f:
                rec = json.load(f)
        except (OSError, ValueError):
            rec = {"kind": name.split("-")[0], "dir": d, "pid": None, "owner_pid": None}
            try:
                # A record not yet written belongs to a server being set up right now.
                if time.time() - os.stat(d).st_mtime < 600:
                    continue
            except OSError:
                continue
        rec["dir"] = d
        out.append(rec)
    return out


def _owner_alive(rec: Dict) -> bool:
    return _alive(rec.get("owner_pid"), rec.get("owner_start"))


def _kill_group(pid: Optional[int], starttime: Optional[int], directory: Optional[str],
                exe: Optional[str], term_sig: int = signal.SIGTERM, timeout: float = 15.0) -> None:
    """End a server and all its helper processes."""
    members = _family(pid, directory, exe) if pid and _alive(pid, starttime) else []
    if directory and exe:
        members = sorted(set(members) | set(_family(-1, directory, exe)))
    if pid and _alive(pid, starttime):
        for m in members:
            try:
                os.kill(m, signal.SIGCONT)  # a paused server cannot act on SIGTERM
            except OSError:
                pass
        try:
            os.kill(pid, term_sig)
        except OSError:
            pass
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and _alive(pid, starttime):
            time.sleep(0.05)
    for m in members:
        if _alive(m):
            try:
                os.kill(m, signal.SIGKILL)
            except OSError:
                pass
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and any(_alive(m) for m in members):
        time.sleep(0.02)


def _remove_dir(d: Optional[str]) -> None:
    if d and os.path.isdir(d) and os.path.realpath(d).startswith(os.path.realpath(STATE_DIR) + os.sep):
        shutil.rmtree(d, ignore_errors=True)


def stop_all(force: bool = False, quiet: bool = False) -> int:
    """Stop tracked servers whose owner is gone (all of them with force). Returns the count."""
    n = 0
    for rec in _read_records():
        if not force and _owner_alive(rec):
            continue
        _kill_group(rec.get("pid"), rec.get("start"), rec.get("dir"), rec.get("exe"),
                    signal.SIGINT if rec.get("kind") == "postgres" else signal.SIGTERM, timeout=10)
        _remove_dir(rec.get("dir"))
        n += 1
        if not quiet:
            _say("stopped %s on port %s (pid %s, owner %s)" % (
                rec.get("kind"), rec.get("port"), rec.get("pid"), rec.get("owner_pid")))
    return n


_LIVE = []  # servers started by this process, stopped at exit
_LIVE_LOCK = threading.Lock()
_handlers_installed = False


def stop_live_servers() -> None:
    with _LIVE_LOCK:
        servers = list(_LIVE)
    for s in reversed(servers):
        try:
            s.stop()
        except Exception as e:  # keep stopping the others
            _say("could not stop %r: %s" % (s, e))


def _on_signal(signum, frame):
    stop_live_servers()
    signal.signal(signum, signal.SIG_DFL)
    raise SystemExit(128 + signum)


def _install_handlers() -> None:
    global _handlers_installed
    if _handlers_installed or threading.current_thread() is not threading.main_thread():
        return
    _handlers_installed = True
    atexit.register(stop_live_servers)
    for sig in (signal.SIGTERM, signal.SIGHUP):
        try:
            if signal.getsignal(sig) in (signal.SIG_DFL, None):
                signal.signal(sig, _on_signal)
        except (ValueError, OSError):
            pass


def _register(server) -> None:
    _install_handlers()
    with _LIVE_LOCK:
        if server not in _LIVE:
            _LIVE.append(server)


def _unregister(server) -> None:
    with _LIVE_LOCK:
        if server in _LIVE:
            _LIVE.remove(server)


# ---------------------------------------------------------------------------
# Servers


class _Server:
    kind = "server"
    host = LOOPBACK

    def __init__(self, port: Optional[int] = None, die_with_parent: Optional[bool] = None):
        self._requested_port = port
        self.port = port  # type: Optional[int]
        self.dir = None  # type: Optional[str]
        self.proc = None  # type: Optional[subprocess.Popen]
        self._start = None  # type: Optional[int]
        self._exe = None  # type: Optional[str]
        self._die_with_parent = die_with_parent

    @property
    def pid(self) -> Optional[int]:
        return self.proc.pid if self.proc is not None else None

    @property
    def running(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def _dwp(self) -> bool:
        if self._die_with_parent is not None:
            return self._die_with_parent
        return threading.current_thread() is threading.main_thread()

    def _record(self, **extra) -> None:
        rec = {"kind": self.kind, "port": self.port, "pid": self.pid, "start": self._start,
               "exe": self._exe, "owner_pid": os.getpid(), "owner_start": _proc_starttime(os.getpid())}
        rec.update(extra)
        _write_record(self.dir, rec)

    def _launch(self, argv: Sequence[str], account, log_path: str) -> None:
        self.proc = _spawn(argv, account, log_path, self._dwp())
        self._start = _proc_starttime(self.proc.pid)
        self._exe = os.path.realpath(argv[0])
        self._record()

    def _kill(self, sig: int) -> None:
        if self.proc is not None:
            _kill_group(self.proc.pid, self._start, self.dir, self._exe, sig)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
            self.proc = None

    def _cleanup(self) -> None:
        _remove_dir(self.dir)
        self.dir = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def __repr__(self):
        return "<%s port=%s pid=%s>" % (type(self).__name__, self.port, self.pid)


class PostgresServer(_Server):
    """A throwaway PostgreSQL 15 server with a database (PostGIS by default).

    Attributes once started: host, port, user, database, dsn (libpq/asyncpg
    URL), sqlalchemy_url (postgresql+asyncpg://...), url (same as dsn).
    """

    kind = "postgres"

    SETTINGS = {
        "listen_addresses": LOOPBACK,
        "fsync": "off",
        "synchronous_commit": "off",
        "full_page_writes": "off",
        "wal_level": "minimal",
        "max_wal_senders": "0",
        "max_wal_size": "4GB",
        "checkpoint_timeout": "30min",
        "shared_buffers": "128MB",
        "work_mem": "16MB",
        "maintenance_work_mem": "256MB",
        "max_connections": "100",
        "dynamic_shared_memory_type": "mmap",
        "jit": "off",
        "logging_collector": "off",
        "log_min_messages": "warning",
        "log_min_error_statement": "panic",
        "huge_pages": "off",
    }

    def __init__(self, port: Optional[int] = None, database: str = "kavu", user: str = "kavu",
                 postgis: bool = True, settings: Optional[Dict[str, str]] = None,
                 die_with_parent: Optional[bool] = None):
        super().__init__(port, die_with_parent)
        self.database = database
        self.user = user
        self.postgis = postgis
        self.settings = dict(self.SETTINGS)
        self.settings.update(settings or {})

    @property
    def dsn(self) -> str:
        return "postgresql://%s@%s:%d/%s" % (self.user, self.host, self.port, self.database)

    url = dsn

    @property
    def sqlalchemy_url(self) -> str:
        return "postgresql+asyncpg://%s@%s:%d/%s" % (self.user, self.host, self.port, self.database)

    def env(self) -> Dict[str, str]:
        return {"DATABASE_URL": self.sqlalchemy_url, "KAVU_PG_DSN": self.dsn,
                "PGHOST": self.host, "PGPORT": str(self.port), "PGUSER": self.user,
                "PGDATABASE": self.database}

    def psql(self, sql: str, database: Optional[str] = None, check: bool = True) -> str:
        """Run SQL with psql and return its unaligned, tuples-only output."""
        psql = _pg_tool("psql") if os.access(_pg_tool("psql"), os.X_OK) else "psql"
        r = subprocess.run(
            [psql, "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", self.host,
             "-p", str(self.port), "-U", self.user, "-d", database or self.database, "-c", sql],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            universal_newlines=True)
        if check and r.returncode != 0:
            raise ServiceError("psql failed (%d): %s\n%s" % (r.returncode, sql, r.stderr))
        return r.stdout.strip()

    def _ready(self) -> bool:
        r = subprocess.run([_pg_tool("pg_isready"), "-q", "-h", self.host, "-p", str(self.port),
                            "-U", self.user, "-d", "postgres", "-t", "2"],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        return r.returncode == 0

    def start(self, timeout: float = 60.0) -> "PostgresServer":
        if self.running:
            return self
        if not postgres_available():
            raise ServiceError("PostgreSQL 15 server binaries not found in %s. %s"
                               % (PG_BIN, _install_hint([PG_PACKAGE])))
        if self.postgis and not os.path.exists(POSTGIS_CONTROL):
            raise ServiceError("PostGIS is not installed (%s missing). %s"
                               % (POSTGIS_CONTROL, _install_hint([PG_PACKAGE])))
        stop_all(quiet=True)  # reap leftovers of dead processes first
        account = _service_account()
        self.dir = _new_server_dir(self.kind, account)
        self._record()
        try:
            self._initdb(account)
            self._start_postmaster(account, timeout)
            self.psql('CREATE DATABASE "%s"' % self.database, database="postgres")
            if self.postgis:
                self.psql("CREATE EXTENSION IF NOT EXISTS postgis")
        except BaseException:
            self.stop()
            raise
        return self

    def _initdb(self, account) -> None:
        data = os.path.join(self.dir, "data")
        log = os.path.join(self.dir, "initdb.log")
        with open(log, "w") as f:
            r = _run_as([_pg_tool("initdb"), "-D", data, "-U", self.user, "--auth=trust",
                         "-E", "UTF8", "--locale=C", "--no-sync"], account, log=f)
        if r.returncode != 0:
            raise ServiceError("initdb failed (exit %d):\n%s" % (r.returncode, _tail(log)))

    def _start_postmaster(self, account, timeout: float) -> None:
        log = os.path.join(self.dir, "postgres.log")
        attempts = 1 if self._requested_port else 4
        for attempt in range(attempts):
            self.port = self._requested_port or free_port()
            argv = [_pg_tool("postgres"), "-D", os.path.join(self.dir, "data"),
                    "-p", str(self.port), "-k", self.dir]
            for k, v in self.settings.items():
                argv += ["-c", "%s=%s" % (k, v)]
            self._launch(argv, account, log)
            _register(self)
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                if self.proc.poll() is not None:
                    break
                if self._ready():
                    return
                time.sleep(0.1)
            failed_early = self.proc.poll() is not None
            text = _tail(log)
            self._kill(signal.SIGKILL)
            if failed_early and "already in use" in text and attempt + 1 < attempts:
                continue
            raise ServiceError("PostgreSQL did not start on port %d:\n%s" % (self.port, text))

    def stop(self) -> None:
        """Fast shutdown, then remove the data directory."""
        self._kill(signal.SIGINT)
        _unregister(self)
        self._cleanup()

    # -- faults for tests: the server down and up again with its data, and
    # backends frozen (they run as the service account; root may signal them).

    def shut_down(self) -> None:
        """Fast shutdown keeping the data directory and the port (start_again() brings it back)."""
        self._kill(signal.SIGINT)

    def start_again(self, timeout: float = 60.0) -> "PostgresServer":
        if not self.running:
            requested, self._requested_port = self._requested_port, self.port
            try:
                self._start_postmaster(_service_account(), timeout)
            finally:
                self._requested_port = requested
        return self

    def backend_pids(self, application_name: str) -> List[int]:
        """Server processes of the client connections that gave `application_name`."""
        out = self.psql("SELECT pid FROM pg_stat_activity WHERE application_name = '%s'"
                        % application_name.replace("'", "''"))
        return [int(p) for p in out.split()]

    @staticmethod
    def pause_backends(pids: Sequence[int]) -> None:
        for pid in pids:
            os.kill(pid, signal.SIGSTOP)

    @staticmethod
    def resume_backends(pids: Sequence[int]) -> None:
        for pid in pids:
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass


class StandbyServer(PostgresServer):
    """A hot standby of a running PostgresServer: pg_basebackup -R of it, streaming from it.

    The primary needs wal_level replica and max_wal_senders (REPLICATION_SETTINGS); the
    standby runs with the primary's settings (a hot standby needs limits at least the
    primary's) and reports its replay position every second.
    """

    kind = "postgres"  # cleaned up as any PostgreSQL server
    REPLICATION_SETTINGS = {"wal_level": "replica", "max_wal_senders": "4"}

    def __init__(self, primary: PostgresServer, port: Optional[int] = None,
                 settings: Optional[Dict[str, str]] = None):
        own = dict(primary.settings, hot_standby="on", wal_receiver_status_interval="1s")
        own.update(settings or {})
        super().__init__(port, primary.database, primary.user, primary.postgis, own)
        self.primary = primary

    def start(self, timeout: float = 60.0) -> "StandbyServer":
        if self.running:
            return self
        account = _service_account()
        self.dir = _new_server_dir(self.kind, account)
        self._record()
        try:
            log = os.path.join(self.dir, "basebackup.log")
            with open(log, "w") as f:
                r = _run_as([_pg_tool("pg_basebackup"), "-h", self.primary.host, "-p", str(self.primary.port),
                             "-U", self.user, "-D", os.path.join(self.dir, "data"), "-R", "-X", "stream", "-c", "fast",
                             "--no-sync"], account, log=f)
            if r.returncode != 0:
                raise ServiceError("pg_basebackup failed (exit %d):\n%s" % (r.returncode, _tail(log)))
            self._start_postmaster(account, timeout)
        except BaseException:
            self.stop()
            raise
        return self


class RedisServer(_Server):
    """A throwaway redis-server without persistence.

    Faults for tests: stop() then start() again (same port, empty data),
    restart(), pause()/resume() (SIGSTOP/SIGCONT: connections are accepted by
    the kernel but never answered), and DEBUG SLEEP (debug commands are enabled
    for local clients on Redis 7+).
    """

    kind = "redis"

    def __init__(self, port: Optional[int] = None, die_with_parent: Optional[bool] = None,
                 extra_args: Sequence[str] = ()):
        super().__init__(port, die_with_parent)
        self.extra_args = list(extra_args)
        self.paused = False

    @property
    def url(self) -> str:
        return "redis://%s:%d/0" % (self.host, self.port)

    def env(self) -> Dict[str, str]:
        return {"REDIS_HOST": self.host, "REDIS_PORT": str(self.port), "REDIS_DB": "0",
                "KAVU_REDIS_URL": self.url}

    @staticmethod
    def _version() -> Tuple[int, ...]:
        try:
            out = subprocess.run([redis_server_binary(), "--version"], stdout=subprocess.PIPE,
                                 universal_newlines=True).stdout
            v = out.split("v=")[1].split()[0]
            return tuple(int(p) for p in v.split("."))
        except Exception:
            return (0,)

    def command(self, *args, timeout: float = 5.0) -> object:
        """Send one command with a fresh connection; returns the decoded reply."""
        payload = b"*%d\r\n" % len(args)
        for a in args:
            a = a if isinstance(a, bytes) else str(a).encode()
            payload += b"$%d\r\n%s\r\n" % (len(a), a)
        with socket.create_connection((self.host, self.port), timeout=timeout) as s:
            s.sendall(payload)
            f = s.makefile("rb")
            return _read_resp(f)

    def ping(self, timeout: float = 1.0) -> bool:
        try:
            return self.command("PING", timeout=timeout) == "PONG"
        except (OSError, ServiceError):
            return False

    def start(self, timeout: float = 30.0) -> "RedisServer":
        if self.running:
            return self
        binary = redis_server_binary()
        if binary is None:
            raise ServiceError("redis-server not found. " + _install_hint([REDIS_PACKAGE]))
        stop_all(quiet=True)
        account = _service_account()
        self.dir = _new_server_dir(self.kind, account)
        self._record()
        log = os.path.join(self.dir, "redis.log")
        debug = ["--enable-debug-command", "local"] if self._version() >= (7,) else []
        # stop() keeps the port, so a second start() comes back on the same one.
        fixed = self._requested_port or self.port
        attempts = 1 if fixed else 4
        try:
            for attempt in range(attempts):
                self.port = fixed or free_port()
                argv = [binary, "--port", str(self.port), "--bind", LOOPBACK, "--save", "",
                        "--appendonly", "no", "--dir", self.dir, "--daemonize", "no",
                        "--logfile", ""] + debug + self.extra_args
                self._launch(argv, account, log)
                _register(self)
                deadline = time.monotonic() + timeout
                while time.monotonic() < deadline and self.proc.poll() is None:
                    if self.ping(timeout=0.5):
                        self.paused = False
                        return self
                    time.sleep(0.05)
                failed_early = self.proc.poll() is not None
                text = _tail(log)
                self._kill(signal.SIGKILL)
                if failed_early and "in use" in text and attempt + 1 < attempts:
                    continue
                raise ServiceError("redis-server did not start on port %d:\n%s" % (self.port, text))
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self) -> None:
        """Stop the server (its data is lost); the port is kept for a later start()."""
        self._kill(signal.SIGTERM)
        self.paused = False
        _unregister(self)
        self._cleanup()

    def restart(self) -> "RedisServer":
        self.stop()
        return self.start()

    def _wait_state(self, stopped: bool) -> None:
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            st = _proc_stat(self.pid)
            if st is None or (st[0] == "T") == stopped:
                return
            time.sleep(0.01)

    def pause(self) -> None:
        """Freeze the server: it still accepts connections but answers nothing."""
        if not self.running:
            raise ServiceError("redis-server is not running")
        os.kill(self.pid, signal.SIGSTOP)
        self._wait_state(True)
        self.paused = True

    def resume(self) -> None:
        if self.running:
            os.kill(self.pid, signal.SIGCONT)
            self._wait_state(False)
        self.paused = False

    def debug_sleep(self, seconds: float) -> threading.Thread:
        """Make the server busy for `seconds` (DEBUG SLEEP) from a background thread."""
        t = threading.Thread(target=lambda: self.command("DEBUG", "SLEEP", seconds,
                                                         timeout=seconds + 10), daemon=True)
        t.start()
        return t


def _read_resp(f):
    line = f.readline()
    if not line:
        raise ServiceError("connection closed by redis")
    kind, rest = line[:1], line[1:-2]
    if kind == b"+":
        return rest.decode()
    if kind == b"-":
        raise ServiceError("redis error: " + rest.decode())
    if kind == b":":
        return int(rest)
    if kind == b"$":
        n = int(rest)
        if n < 0:
            return None
        data = f.read(n + 2)
        return data[:-2]
    if kind == b"*":
        n = int(rest)
        return None if n < 0 else [_read_resp(f) for _ in range(n)]
    raise ServiceError("unexpected redis reply %r" % line)


# ---------------------------------------------------------------------------
# Connections: the server's limit and the app's pools, sized together

HOST_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "host")
# Each worker's pool when DB_POOL_SIZE / DB_MAX_OVERFLOW are not given: all of it kept
# open. An overflow connection is closed as soon as the pool holds its size idle, so
# under steady load beyond the size every few misses opened a new server session
# (5 + 10 cost a z16 miss of one worker a quarter more CPU than 15 + 0).
APP_POOL_SIZE = 15
APP_MAX_OVERFLOW = 0
# Sessions beside the app's: psql, the sample loader, an operator.
OTHER_SESSIONS = 10


def connection_plan(workers: int, environ: Optional[Dict[str, str]] = None) -> Dict[str, int]:
    """The app's pool per worker and the server's max_connections that holds them all.

    The server gets room for twice the pools: a pooled connection dropped
    because its server process froze keeps its slot until that process ends,
    and the pool opens another in its place. KAVU_PG_MAX_CONNECTIONS, when
    set, is taken as it is (the app then warns if its pools do not fit).
    """
    env = os.environ if environ is None else environ
    size = int(env.get("DB_POOL_SIZE") or APP_POOL_SIZE)
    overflow = int(env.get("DB_MAX_OVERFLOW") or APP_MAX_OVERFLOW)
    wanted = 2 * workers * (size + overflow) + OTHER_SESSIONS
    given = env.get("KAVU_PG_MAX_CONNECTIONS", "").strip()
    return {"pool_size": size, "max_overflow": overflow, "workers": workers,
            "max_connections": int(given) if given else max(wanted, 100)}


def pool_misfit(pg: "PostgresServer", plan: Dict[str, int]) -> Optional[str]:
    """The app's warning when the planned pools exceed what the running server allows."""
    if HOST_DIR not in sys.path:
        sys.path.insert(0, HOST_DIR)
    import pool_settings

    row = pg.psql(pool_settings.ALLOWANCE_SQL.replace(
        "$1", "'%s'" % pool_settings.HOST_APPLICATION)).split("|")
    allowance = pool_settings.Allowance(*(int(v) for v in row))
    settings = pool_settings.PoolSettings(size=plan["pool_size"], max_overflow=plan["max_overflow"])
    return pool_settings.misfit_warning(settings, allowance, plan["workers"])


# ---------------------------------------------------------------------------
# Command line


STARTUP_TIMEOUT = 120.0  # seconds the workers have to start before the banner is printed anyway


def _wait_for_port(port: int, proc: subprocess.Popen, timeout: float = 120.0) -> bool:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and proc.poll() is None:
        if port_accepts(port):
            return True
        time.sleep(0.1)
    return False


# What uvicorn logs once a worker has started its application.
STARTUP_COMPLETE = b"Application startup complete."


class _StartUpRelay(threading.Thread):
    """Hands the command's output (stdout and stderr, one pipe) on to our stderr.

    Until `workers` workers have said STARTUP_COMPLETE, a line already passed on is
    left out: each worker imports the app and prints the same start-up lines (the tile
    cache's banner, the admin-token warning, uvicorn's "Waiting for application
    startup."), which then appear once. From then on the output passes unchanged, in
    large reads, so that the access log never waits for us.
    """

    def __init__(self, fd: int, workers: int):
        super(_StartUpRelay, self).__init__(daemon=True)
        self.fd = fd
        self.workers = workers
        self.started = threading.Event()
        self.last_output = time.monotonic()

    def wait_quiet(self, quiet: float = 0.5, longest: float = 5.0) -> None:
        """Until the output has paused for `quiet` seconds (a worker's first steps after its
        start-up, e.g. the change consumer taking its role, come before what follows), at most `longest`."""
        end = time.monotonic() + longest
        while time.monotonic() < end and time.monotonic() - self.last_output < quiet:
            time.sleep(0.05)

    def run(self):
        out = sys.stderr.buffer
        seen, complete, pending = set(), 0, b""
        try:
            while not self.started.is_set():
                chunk = os.read(self.fd, 65536)
                if not chunk:
                    break
                self.last_output = time.monotonic()
                pending += chunk
                *lines, pending = pending.split(b"\n")
                for line in lines:
                    if STARTUP_COMPLETE in line:
                        complete += 1
                    if line not in seen:
                        seen.add(line)
                        out.write(line + b"\n")
                out.flush()
                if complete >= self.workers:
                    self.started.set()
            if pending:
                out.write(pending)
            while True:
                chunk = os.read(self.fd, 65536)
                if not chunk:
                    break
                self.last_output = time.monotonic()
                out.write(chunk)
                out.flush()
        except (OSError, ValueError):
            pass
        finally:
            self.started.set()  # the command ended or we cannot read it: stop waiting
            try:
                out.flush()
            except (OSError, ValueError):
                pass


def _install_change_feed(dsn: str) -> None:
    """The change feed on the sample tables (dev/change_feed.py, with kavu as the command will import it)."""
    here = os.path.dirname(os.path.abspath(__file__))
    r = subprocess.run([sys.executable, os.path.join(here, "change_feed.py"), "install", "--dsn", dsn],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    if r.returncode != 0:
        raise ServiceError("the change feed could not be installed:\n" + r.stdout)
    _say(r.stdout.strip().splitlines()[-1])


def _cmd_start(args) -> int:
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    ensure_installed(quiet=True)
    plan = connection_plan(args.workers)
    pg = PostgresServer(port=args.pg_port, settings={"max_connections": str(plan["max_connections"])})
    redis = RedisServer(port=args.redis_port)
    try:
        redis.start()
        pg.start()
        _say("PostgreSQL/PostGIS on %s (data %s)" % (pg.dsn, pg.dir))
        _say("Redis on %s" % redis.url)
        if args.sample:
            import sample_data
            sample_data.load(pg.dsn, size=args.sample)
        if args.change_feed:
            _install_change_feed(pg.dsn)
        env = dict(os.environ)
        env.update(pg.env())
        env.update(redis.env())
        env.update(DB_POOL_SIZE=str(plan["pool_size"]), DB_MAX_OVERFLOW=str(plan["max_overflow"]),
                   KAVU_WORKERS=str(plan["workers"]))
        _say("database: max_connections %d; %d worker(s) x (pool %d + %d overflow)"
             % (plan["max_connections"], plan["workers"], plan["pool_size"], plan["max_overflow"]))
        misfit = pool_misfit(pg, plan)
        if misfit:
            _say("*** WARNING: " + misfit)
        command = list(args.command)
        if command and command[0] == "--":
            command = command[1:]
        if not command:
            for k, v in sorted(dict(pg.env(), **redis.env()).items()):
                print("export %s=%s" % (k, v), flush=True)
            _say("running; Ctrl-C stops the servers")
            def interrupt(signum, frame):
                raise KeyboardInterrupt()

            try:
                signal.signal(signal.SIGTERM, interrupt)
                signal.signal(signal.SIGHUP, interrupt)
                while pg.running and redis.running:
                    time.sleep(0.5)
            except KeyboardInterrupt:
                pass
            return 0
        app_port = args.app_port or free_port()
        command = [c.replace("{PORT}", str(app_port)) for c in command]
        # The command gets its own process group: Ctrl-C reaches us, and we
        # hand it on once; it is sent SIGTERM should we die first.
        _prctl_pdeathsig(0)
        relay = None
        if args.banner:
            # The banner comes last: the command's start-up output passes through us first.
            env["PYTHONUNBUFFERED"] = "1"
            read_end, write_end = os.pipe()
            proc = subprocess.Popen(command, env=env, start_new_session=True, stdout=write_end, stderr=write_end,
                                    preexec_fn=lambda: _prctl_pdeathsig(signal.SIGTERM))
            os.close(write_end)
            relay = _StartUpRelay(read_end, args.workers)
            relay.start()
        else:
            proc = subprocess.Popen(command, env=env, start_new_session=True,
                                    preexec_fn=lambda: _prctl_pdeathsig(signal.SIGTERM))

        def forward(signum, frame):
            if proc.poll() is None:
                try:
                    os.kill(proc.pid, signum if signum == signal.SIGINT else signal.SIGTERM)
                except OSError:
                    pass

        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, forward)
        if args.banner:
            relay.started.wait(STARTUP_TIMEOUT)
            relay.wait_quiet()
            if _wait_for_port(app_port, proc):
                print(args.banner.replace("{PORT}", str(app_port)), flush=True)
        rc = proc.wait()
        if relay is not None:
            relay.join(timeout=5)  # its last lines
        return rc
    finally:
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            try:
                signal.signal(sig, signal.SIG_IGN)
            except (ValueError, OSError):
                pass
        pg.stop()
        redis.stop()
        _say("servers stopped")


def _cmd_status(args) -> int:
    recs = _read_records()
    if not recs:
        print("no tracked servers")
    for r in recs:
        print("%-8s port %-6s pid %-8s %-5s owner %s (%s)  %s" % (
            r.get("kind"), r.get("port"), r.get("pid"),
            "up" if _alive(r.get("pid"), r.get("start")) else "down",
            r.get("owner_pid"), "alive" if _owner_alive(r) else "gone", r.get("dir")))
    return 0


def main(argv: Optional[Sequence[str]] = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = ap.add_subparsers(dest="cmd")
    sub.add_parser("install", help="install PostgreSQL 15 + PostGIS 3 and redis-server (apt-get)")
    st = sub.add_parser("start", help="start PostGIS and Redis; run CMD with their environment, "
                                      "or print it and wait for Ctrl-C")
    st.add_argument("--sample", choices=["small", "large"], help="load the synthetic dataset")
    st.add_argument("--change-feed", action="store_true",
                    help="install kavu's change feed on the sample tables (dev/change_feed.py)")
    st.add_argument("--pg-port", type=int)
    st.add_argument("--redis-port", type=int)
    st.add_argument("--workers", type=int, default=1,
                    help="app worker processes the server's max_connections makes room for "
                         "(CMD gets DB_POOL_SIZE, DB_MAX_OVERFLOW and KAVU_WORKERS to match)")
    st.add_argument("--app-port", type=int, default=0,
                    help="port substituted for {PORT} in CMD and the banner (default: a free one)")
    st.add_argument("--banner", help="printed once CMD accepts connections on the app port")
    st.add_argument("command", nargs=argparse.REMAINDER)
    sa = sub.add_parser("stop-all", help="stop leftover servers whose owning process is gone")
    sa.add_argument("--force", action="store_true", help="also stop servers of live owners")
    sub.add_parser("status", help="list tracked servers")
    args = ap.parse_args(argv)
    try:
        if args.cmd == "install":
            ensure_installed()
            return 0
        if args.cmd == "start":
            return _cmd_start(args)
        if args.cmd == "stop-all":
            n = stop_all(force=args.force)
            _say("%d server(s) stopped" % n)
            return 0
        if args.cmd == "status":
            return _cmd_status(args)
    except ServiceError as e:
        print("\n*** kavu services: %s\n" % e, file=sys.stderr)
        return 1
    ap.print_help()
    return 2


if __name__ == "__main__":
    sys.exit(main())
