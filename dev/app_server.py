"""The host app, or another server, in a process of its own on a free loopback port.

    server = AppServer(env, log_dir).start()        # uvicorn serving host/app.py
    ... "http://127.0.0.1:%d" % server.port ...
    server.stop()

ServerProcess runs any server command in a process group of its own, which
stop() ends as a whole (uvicorn's workers with it); the process also dies
with the thread that started it. Its output goes to NAME.log in log_dir. The
tests start the app through it where they need real HTTP between client and
router, the benchmarks for every server they measure. `env` must put host/
(and kavu, unless installed) on PYTHONPATH.
"""

import os
import signal
import subprocess
import sys
import time
from typing import Dict, Optional, Sequence

import services

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class ServerProcess(object):
    """A server in a process group of its own, stopped with its group.

    argv may hold "{PORT}", replaced by the port it is to listen on (a free
    one unless given); `prefix` goes in front (e.g. a taskset call)."""

    def __init__(self, name: str, argv: Sequence[str], env: Dict[str, str], log_dir: str,
                 cwd: str = ROOT, port: Optional[int] = None, prefix: Sequence[str] = ()):
        self.name = name
        self.env = env
        self.cwd = cwd
        self.port = port or services.free_port()
        self.host = services.LOOPBACK  # where it is reached from here
        self.argv = list(prefix) + [a.replace("{PORT}", str(self.port)) for a in argv]
        self.log_path = os.path.join(log_dir, "%s.log" % "".join(c if c.isalnum() else "-" for c in name))
        self.proc = None  # type: Optional[subprocess.Popen]

    def start(self, timeout: float = 90.0) -> "ServerProcess":
        services._prctl_pdeathsig(0)  # load libc before forking
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen(
                self.argv, env=self.env, cwd=self.cwd, stdin=subprocess.DEVNULL, stdout=log,
                stderr=subprocess.STDOUT, start_new_session=True,
                preexec_fn=lambda: services._prctl_pdeathsig(signal.SIGTERM))
        return self

    def wait_ready(self, timeout: float = 90.0) -> "ServerProcess":
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("%s exited with %s:\n%s"
                                   % (self.name, self.proc.returncode, services._tail(self.log_path)))
            if services.port_accepts(self.port, self.host):
                return self
            time.sleep(0.1)
        raise RuntimeError("%s did not listen on %s:%d within %.0f s:\n%s"
                           % (self.name, self.host, self.port, timeout, services._tail(self.log_path)))

    def died(self) -> bool:
        return self.proc is not None and self.proc.poll() is not None

    def stop(self) -> None:
        if self.proc is None:
            return
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except OSError:
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except OSError:
                    pass
                self.proc.wait(timeout=5)
        self.proc = None


class AppServer(ServerProcess):
    """uvicorn serving host/app.py (or another ASGI `app` importable from `cwd`)."""

    def __init__(self, env: Dict[str, str], log_dir: str, app: str = "app:app", cwd: str = ROOT,
                 prefix: Sequence[str] = ()):
        super(AppServer, self).__init__(
            "uvicorn", [sys.executable, "-m", "uvicorn", app, "--host", "127.0.0.1",
                        "--port", "{PORT}", "--no-access-log", "--log-level", "warning",
                        "--timeout-keep-alive", "120"], env, log_dir, cwd=cwd, prefix=prefix)

    def start(self, timeout: float = 90.0) -> "AppServer":
        super(AppServer, self).start()
        self.wait_ready(timeout)
        return self
