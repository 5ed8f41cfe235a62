"""The routes' time-outs the tests run with.

conftest.py puts SHORT into the environment in pytest_configure, before any
test module imports kavu.tile_gate (which reads the settings once, at
import), so every app of the run -- in this process, in run_python children,
under uvicorn -- answers a statement that hangs within seconds instead of
sitting out the production bounds. Each zoom band keeps a bound of its own,
so a test still sees which band a request was given. The cache bounds and
the clean-up margin keep their defaults: they are short already, and a
healthy request on a busy machine must never meet them.

test_route_timeouts.py asks each route once in a process without SHORT, so
the defaults themselves are still checked (the table of the settings, their
defaults and meanings is the core's: core/route_timeouts.hpp).
"""

SHORT = {
    "KAVU_TILE_TIMEOUT_Z6": 2.5,
    "KAVU_TILE_TIMEOUT_Z10": 3.5,
    "KAVU_TILE_TIMEOUT_Z14": 4.0,
    "KAVU_TILE_TIMEOUT_Z16": 4.5,
    "KAVU_TILE_TIMEOUT_Z20": 5.0,
    "KAVU_BBOX_TIMEOUT": 4.0,
    "KAVU_CENTROID_TIMEOUT": 3.0,
    "KAVU_TILEJSON_TIMEOUT": 3.0,
}


def tile_timeout(z):
    """The XYZ tile statement's bound at zoom z in this run."""
    for top, name in ((6, "KAVU_TILE_TIMEOUT_Z6"), (10, "KAVU_TILE_TIMEOUT_Z10"), (14, "KAVU_TILE_TIMEOUT_Z14"),
                      (16, "KAVU_TILE_TIMEOUT_Z16")):
        if z <= top:
            return SHORT[name]
    return SHORT["KAVU_TILE_TIMEOUT_Z20"]


def environment(settings):
    """The settings as environment variables."""
    return {name: repr(seconds) for name, seconds in settings.items()}
