"""What the change feed tests share: a consumer in a process of its own, and the queue."""

import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

QUEUE = '"kavu_feed"."change_queue"'

# Short intervals, so that the tests wait fractions of a second where a deployment waits seconds.
FAST = {"KAVU_FEED_POLL_INTERVAL": "0.3", "KAVU_FEED_LOCK_RETRY": "0.2"}

CONSUMER_CODE = """
import asyncio, sys
import kavu.tile_gate as tile_gate
asyncio.run(tile_gate.run_change_consumer(sys.argv[1]))
"""


def python_path():
    parts = [os.path.join(ROOT, "host"), os.path.join(ROOT, "dev")]
    parts += [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    return os.pathsep.join(parts)


class ConsumerProcess(object):
    """run_change_consumer(dsn) in a fresh interpreter; its log in a file."""

    def __init__(self, dsn, log_path, env=None):
        from python_child import child_environment

        full = dict(os.environ, PYTHONPATH=python_path(), **FAST)
        full.update(env or {})
        self.log_path = log_path
        self._log = open(log_path, "w")
        self.proc = subprocess.Popen([sys.executable, "-c", CONSUMER_CODE, dsn], env=child_environment(full),
                                     stdout=self._log, stderr=subprocess.STDOUT, cwd=HERE)

    def log(self):
        with open(self.log_path) as f:
            return f.read()

    def wait_for_log(self, text, timeout=15.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log():
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError("no %r in the consumer's log:\n%s" % (text, self.log()))

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(10)
        self._log.close()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self._log.close()


async def queued(conn):
    return await conn.fetch("SELECT layer, operation, row_count, extents FROM %s ORDER BY id" % QUEUE)


async def wait_until(predicate, timeout=15.0, step=0.05):
    import asyncio

    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = await predicate()
        if value:
            return value
        await asyncio.sleep(step)
    raise AssertionError("condition not reached within %.1f s" % timeout)
