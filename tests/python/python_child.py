"""The environment of a Python interpreter that a test starts (run_python, the
uvicorn apps of live_app and of the fault drill).

Under scripts/sanitize.sh the modules are built with AddressSanitizer, whose
runtime must be loaded before them. The run hands it on in
KAVU_SANITIZER_PRELOAD rather than LD_PRELOAD, which would reach the
PostgreSQL and Redis servers and psql as well. A child interpreter gets it
back with its memory errors checked; the leak check at its exit (half a
minute for each interpreter) is left to the run's own interpreter, which
loads the same code.
"""

import os


def child_environment(env):
    """`env` (a dict) for a child interpreter: unchanged outside the sanitizer run."""
    preload = os.environ.get("KAVU_SANITIZER_PRELOAD")
    if not preload:
        return env
    return dict(env, LD_PRELOAD=preload, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
