"""Cache invalidation: the endpoint over the app's routing, the tasks and the
background schedulers, all against the real Redis."""
import asyncio
import gc
import inspect
import logging
import warnings

import pytest

import sample_data
from conftest import HOST_DIR
from test_binary_cache import data_commands

tile_gate = pytest.importorskip("kavu.tile_gate")

LOGGER = "kavu.tile_gate"
LAYERS = ["plots", "beacons", "cadzones", "districts", "lgas"]
TILE = b"\x1a\x8f\x01\x0a\x05plots\xff\x00"  # opaque, not UTF-8

PLOT_KEYS = ["mvt_v8:plots:12:2048:1361", "mvt_v8:plots:16:32771:32770", "mvt_v8:plots:18:131073:131074"]
BEACON_KEYS = ["mvt_v8:beacons:14:8193:8192", "mvt_v8:beacons:16:32771:32770"]
BBOX_KEYS = ["mvt_v8:bbox:plots:3.37:6.45:3.39:6.47:4326:5000:True"]
CENTROID_KEYS = ["mvt_v8:centroid:plots"]
# Outside what a layer invalidation may touch: a longer layer-like name in the
# namespace, other namespaces, the rate-limit counters.
NEAR_MISS_KEYS = ["mvt_v8:plotsx:12:1:1", "mvt_v8:beacons_old:12:1:1"]
FOREIGN_KEYS = ["mvt:plots:12:1:1", "mvt_v9:plots:12:1:1", "plots:12:1:1", "rate_limit:gis:127.0.0.1"]




# The optional area of an invalidation (test_area_invalidation.py).
AREA_PARAMETERS = ["minx", "miny", "maxx", "maxy", "srid"]


def seed(r, keys):
    for k in keys:
        r.set(k, TILE, ex=3600)


def stored(r):
    """The keys in Redis but the layers' generation counters, which every
    invalidation bumps (test_cache_fence.py)."""
    return sorted(k.decode() for k in r.keys("*") if not k.startswith(b"generation:"))


def messages(caplog, level):
    return [rec.getMessage() for rec in caplog.records if rec.name == LOGGER and rec.levelno == level]


def invalidate(client, name):
    return client.post("/gis/cache/invalidate/%s" % name)


# ---- the endpoint ---------------------------------------------------------------


@pytest.mark.parametrize(
    "layer, deleted",
    [("plots", PLOT_KEYS), ("beacons", BEACON_KEYS), ("lgas", [])],
)
async def test_layer_invalidation_deletes_exactly_that_layers_tiles(client, redis_db, layer, deleted):
    everything = PLOT_KEYS + BEACON_KEYS + BBOX_KEYS + CENTROID_KEYS + NEAR_MISS_KEYS + FOREIGN_KEYS
    seed(redis_db, everything)

    r = await invalidate(client, layer)

    assert r.status_code == 200
    assert r.json() == {
        "status": "success",
        "message": "Cache for layer '%s' invalidated successfully. %d keys deleted." % (layer, len(deleted)),
        "data": {"layer": layer, "deleted_count": len(deleted)},
    }
    assert list(r.json()["data"]) == ["layer", "deleted_count"]
    # The layer's bbox and centroid entries survive a layer invalidation.
    assert stored(redis_db) == sorted(set(everything) - set(deleted))


async def test_after_invalidation_the_next_request_makes_the_tile_afresh(client, redis_db):
    z, x, y = sample_data.known_tile(16, "plots", "small")
    url = "/gis/plots/%d/%d/%d.pbf" % (z, x, y)
    fresh = await client.get(url)
    assert fresh.status_code == 200
    assert (await client.get(url)).headers.get("x-cache") == "HIT"

    r = await invalidate(client, "plots")
    assert r.json()["data"] == {"layer": "plots", "deleted_count": 1}
    assert redis_db.keys("mvt_v8:*") == []

    again = await client.get(url)
    assert again.status_code == 200 and "x-cache" not in again.headers
    assert again.content == fresh.content


@pytest.mark.parametrize("count", [0, 3, 250])  # 250: more than one SCAN page of 100
async def test_all_clears_the_whole_namespace_and_leaves_other_namespaces(client, redis_db, count):
    kinds = PLOT_KEYS + BEACON_KEYS + BBOX_KEYS + CENTROID_KEYS + NEAR_MISS_KEYS
    ours = (kinds + ["mvt_v8:lgas:10:%d:%d" % (i, i) for i in range(count)])[:count]
    seed(redis_db, ours + FOREIGN_KEYS)

    r = await invalidate(client, "all")

    assert r.status_code == 200
    assert r.json() == {
        "status": "success",
        "message": "All cache invalidated successfully. %d keys deleted." % count,
        "data": {"deleted_count": count},
    }
    assert stored(redis_db) == sorted(FOREIGN_KEYS)


@pytest.mark.parametrize("name", ["roads", "ALL", "All", "Plots", "plots%20", "all%20"])
async def test_names_outside_the_catalogue_are_404_and_touch_nothing(client, redis_db, name):
    seed(redis_db, PLOT_KEYS + FOREIGN_KEYS)

    r = await invalidate(client, name)

    assert r.status_code == 404
    shown = name.replace("%20", " ")
    assert r.json() == {"detail": "Layer '%s' not found. Valid layers: %s" % (shown, LAYERS)}
    assert r.json()["detail"].endswith("Valid layers: ['plots', 'beacons', 'cadzones', 'districts', 'lgas']")
    assert stored(redis_db) == sorted(PLOT_KEYS + FOREIGN_KEYS)


UNAVAILABLE = {"detail": "Cache invalidation failed: the cache server is unavailable"}


@pytest.mark.parametrize(
    "name, error",
    [
        ("plots", "Background task failed to invalidate cache for layer 'plots': "),
        ("all", "Background task failed to invalidate all cache: "),
    ],
)
async def test_with_redis_stopped_the_endpoint_answers_503_and_logs_one_error_line(
        client, redis_server, caplog, name, error):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    redis_server.stop()

    r = await invalidate(client, name)

    assert r.status_code == 503
    assert r.json() == UNAVAILABLE
    errors = messages(caplog, logging.ERROR)
    assert len(errors) == 1
    assert errors[0].startswith(error) and len(errors[0]) > len(error)  # str(e) follows
    assert not [m for m in messages(caplog, logging.INFO) if m.startswith("Background task:")]


async def test_keys_go_in_one_unlink_per_scan_page_not_one_command_per_key(client, redis_db, redis_server):
    ours = ["mvt_v8:plots:18:%d:%d" % (i, i) for i in range(1000)]
    others = ["mvt_v8:beacons:18:%d:%d" % (i, i) for i in range(500)]
    pipe = redis_db.pipeline(transaction=False)
    for k in ours + others:
        pipe.set(k, TILE)
    pipe.execute()
    redis_server.command("CONFIG", "RESETSTAT")

    r = await invalidate(client, "plots")

    assert r.json()["data"] == {"layer": "plots", "deleted_count": 1000}
    assert stored(redis_db) == sorted(others)
    calls = data_commands(redis_server)
    assert "del" not in calls
    # COUNT 100 over 1 500 keys: about 15 pages, each one round trip.
    assert calls["scan"] <= 30 and calls["unlink"] <= calls["scan"], calls


ADMIN = "t0ken-of-the-admin"


@pytest.mark.parametrize(
    "authorization, layer, status",
    [
        (None, "plots", 401),
        ("Bearer wrong", "plots", 401),
        ("Bearer " + ADMIN[:-1], "plots", 401),
        ("Basic " + ADMIN, "plots", 401),
        (ADMIN, "plots", 401),
        (None, "roads", 401),  # refused before the layer is looked up
        ("Bearer " + ADMIN, "plots", 200),
        ("bearer " + ADMIN, "all", 200),
        ("Bearer " + ADMIN, "roads", 404),
    ],
)
async def test_with_an_admin_token_only_its_bearer_may_invalidate(
        client, redis_db, monkeypatch, authorization, layer, status):
    monkeypatch.setenv("TILE_ADMIN_TOKEN", ADMIN)
    seed(redis_db, PLOT_KEYS + FOREIGN_KEYS)
    headers = {} if authorization is None else {"Authorization": authorization}

    r = await client.post("/gis/cache/invalidate/%s" % layer, headers=headers)

    assert r.status_code == status, r.text
    if status == 401:
        assert r.json() == {"detail": "Missing or invalid admin token"}
        assert r.headers["www-authenticate"] == "Bearer"
        assert stored(redis_db) == sorted(PLOT_KEYS + FOREIGN_KEYS)
    elif status == 200:
        assert r.json()["data"]["deleted_count"] == len(PLOT_KEYS)
        assert stored(redis_db) == sorted(FOREIGN_KEYS)


@pytest.mark.subprocess
@pytest.mark.parametrize("token, warned", [(None, 1), ("", 1), (ADMIN, 0)])
def test_start_up_says_once_when_the_invalidation_route_is_open(run_python, token, warned):
    proc = run_python("""
        import sys
        import kavu.tile_gate
        sys.path.insert(0, "%s")
        import app  # the host mounts the router: no second warning
    """ % HOST_DIR, env={"TILE_ADMIN_TOKEN": token})
    assert proc.returncode == 0, proc.stderr
    line = ("WARNING:kavu.tile_gate:TILE_ADMIN_TOKEN is not set: POST /gis/cache/invalidate/{layer_name} "
            "is open to every client")
    assert proc.stderr.splitlines().count(line) == warned, proc.stderr
    assert ADMIN not in proc.stderr + proc.stdout


def test_endpoint_route_and_its_description(host_app):
    operations = host_app.openapi()["paths"]["/gis/cache/invalidate/{layer_name}"]
    assert list(operations) == ["post"]
    post = operations["post"]
    assert post["tags"] == ["GIS Tiles"]
    assert post["description"] == ("Manually invalidate cache for a specific layer.\n"
                                   "Useful after bulk data updates or for testing.")
    assert [(p["name"], p["in"], p["required"]) for p in post["parameters"]] == [
        ("layer_name", "path", True)] + [(name, "query", False) for name in AREA_PARAMETERS]


# ---- the tasks ------------------------------------------------------------------


TASKS = [
    ("_invalidate_layer_cache_task", ("plots",), PLOT_KEYS,
     "Background task: Invalidated 3 cache entries for layer 'plots'",
     "Background task failed to invalidate cache for layer 'plots': "),
    ("_invalidate_all_cache_task", (), PLOT_KEYS + BEACON_KEYS + BBOX_KEYS + CENTROID_KEYS + NEAR_MISS_KEYS,
     "Background task: Invalidated ALL cache entries: 9 keys deleted",
     "Background task failed to invalidate all cache: "),
    # The caller's pattern goes behind the namespace, and shows without it.
    ("_invalidate_cache_by_pattern_task", ("*:16:*",), PLOT_KEYS[1:2] + BEACON_KEYS[1:],
     "Background task: Invalidated 2 cache entries matching pattern '*:16:*'",
     "Background task failed to invalidate cache by pattern '*:16:*': "),
]


@pytest.mark.parametrize("task, args, deleted, info, error", TASKS)
async def test_tasks_return_their_count_and_log_it(redis_db, caplog, task, args, deleted, info, error):
    caplog.set_level(logging.INFO, logger=LOGGER)
    everything = PLOT_KEYS + BEACON_KEYS + BBOX_KEYS + CENTROID_KEYS + NEAR_MISS_KEYS + FOREIGN_KEYS
    seed(redis_db, everything)

    count = await getattr(tile_gate, task)(*args)

    assert count == len(deleted) and type(count) is int
    assert stored(redis_db) == sorted(set(everything) - set(deleted))
    assert messages(caplog, logging.INFO) == [info]


@pytest.mark.parametrize("task, args, deleted, info, error", TASKS)
async def test_tasks_with_redis_stopped_return_0_and_log_one_error(redis_server, caplog, task, args, deleted,
                                                                   info, error):
    caplog.set_level(logging.INFO, logger=LOGGER)
    redis_server.stop()

    assert await getattr(tile_gate, task)(*args) == 0

    errors = messages(caplog, logging.ERROR)
    assert len(errors) == 1 and errors[0].startswith(error)
    assert messages(caplog, logging.INFO) == []


async def test_a_cancelled_task_is_not_turned_into_a_count(redis_server):
    redis_server.pause()  # the scan's first SCAN stays unanswered
    task = asyncio.ensure_future(tile_gate._invalidate_all_cache_task())
    await asyncio.sleep(0.2)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


# ---- the schedulers -------------------------------------------------------------


SCHEDULERS = [
    ("invalidate_layer_cache", ("plots",), PLOT_KEYS + ["mvt_v8:plots:18:1:1"],
     "Scheduled background cache invalidation for layer 'plots'",
     "Background task: Invalidated 4 cache entries for layer 'plots'"),
    ("invalidate_all_cache", (), PLOT_KEYS + BEACON_KEYS + BBOX_KEYS + ["mvt_v8:plots:18:1:1"],
     "Scheduled background cache invalidation for ALL layers",
     "Background task: Invalidated ALL cache entries: 7 keys deleted"),
    ("invalidate_cache_by_pattern", ("plots:18:*",), PLOT_KEYS[2:] + ["mvt_v8:plots:18:1:1"],
     "Scheduled background cache invalidation for pattern 'plots:18:*'",
     "Background task: Invalidated 2 cache entries matching pattern 'plots:18:*'"),
]


@pytest.mark.parametrize("scheduler, args, deleted, debug, info", SCHEDULERS)
async def test_scheduler_returns_at_once_and_its_task_deletes_later(redis_db, caplog, scheduler, args, deleted,
                                                                    debug, info):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    everything = PLOT_KEYS + BEACON_KEYS + BBOX_KEYS + ["mvt_v8:plots:18:1:1"] + FOREIGN_KEYS
    seed(redis_db, everything)

    assert getattr(tile_gate, scheduler)(*args) is None

    # Nothing has run yet; the task is on the loop and held by the module.
    assert stored(redis_db) == sorted(everything)
    assert messages(caplog, logging.DEBUG) == [debug]
    background = asyncio.all_tasks() - {asyncio.current_task()}
    assert len(background) == 1 and set(tile_gate._invalidation_tasks) == background

    await asyncio.wait_for(asyncio.gather(*background), timeout=30)

    assert stored(redis_db) == sorted(set(everything) - set(deleted))
    assert messages(caplog, logging.INFO) == [info]
    assert not tile_gate._invalidation_tasks  # let go once done


@pytest.mark.parametrize("scheduler, args, deleted, debug, info", SCHEDULERS)
def test_scheduler_without_a_running_loop_raises_runtime_error(redis_db, caplog, scheduler, args, deleted,
                                                               debug, info):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    seed(redis_db, PLOT_KEYS)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(RuntimeError):
            getattr(tile_gate, scheduler)(*args)
        gc.collect()
    assert [w for w in caught if issubclass(w.category, RuntimeWarning)] == []  # no un-awaited coroutine
    assert stored(redis_db) == sorted(PLOT_KEYS)
    assert messages(caplog, logging.DEBUG) == []
    assert not tile_gate._invalidation_tasks


# ---- published forms ------------------------------------------------------------


def _layer_doc():
    """
    Invalidate all cached tiles for a specific layer (runs as background task).

    Args:
        layer_name: Name of the layer to invalidate (e.g., 'plots', 'beacons')

    This runs asynchronously without blocking the response.
    """


def _all_doc():
    """
    Invalidate ALL cached tiles across all layers (runs as background task).
    Use with caution - only when you need to clear everything.

    This runs asynchronously without blocking the response.
    """


def _pattern_doc():
    """
    Invalidate cache entries matching a custom pattern (runs as background task).

    Args:
        pattern: Redis pattern to match (e.g., 'plots:18:*' for all zoom 18 plot tiles)

    This runs asynchronously without blocking the response.
    """


def _endpoint_doc():
    """
    Manually invalidate cache for a specific layer.
    Useful after bulk data updates or for testing.
    """


@pytest.mark.parametrize(
    "name, is_coroutine, signature, doc",
    [
        ("_invalidate_layer_cache_task", True, "(layer_name: str) -> int", "Internal task for cache invalidation."),
        ("invalidate_layer_cache", False, "(layer_name: str)", _layer_doc.__doc__),
        ("_invalidate_all_cache_task", True, "() -> int", "Internal task for invalidating all cache."),
        ("invalidate_all_cache", False, "()", _all_doc.__doc__),
        ("_invalidate_cache_by_pattern_task", True, "(pattern: str) -> int",
         "Internal task for pattern-based cache invalidation."),
        ("invalidate_cache_by_pattern", False, "(pattern: str)", _pattern_doc.__doc__),
        ("invalidate_cache_endpoint", True,
         "(layer_name: str, minx: float = None, miny: float = None, maxx: float = None, maxy: float = None, "
         "srid: int = 4326)", _endpoint_doc.__doc__),
    ],
)
def test_module_attributes(name, is_coroutine, signature, doc):
    fn = getattr(tile_gate, name)
    assert inspect.iscoroutinefunction(fn) is is_coroutine
    assert asyncio.iscoroutinefunction(fn) is is_coroutine
    assert str(inspect.signature(fn)) == signature
    assert fn.__doc__ == doc
