"""Start-up of kavu.tile_gate: settings, banner, Redis client, logging, router,
catalogue and the module attributes the import binds, in their order.

Whatever depends on the process environment or on what the import prints
runs in a fresh interpreter (run_python), with the Redis settings of the
test session removed unless a case sets its own.
"""

import asyncio
import contextlib
import json
import logging
import socket
import typing

import pytest

tg = pytest.importorskip("kavu.tile_gate")

REDIS_VARS = ("REDIS_HOST", "REDIS_PORT", "REDIS_DB", "REDIS_PASSWORD", "REDIS_USERNAME")
NO_REDIS_ENV = {k: None for k in REDIS_VARS}

BANNER_FIRST = "\u2713 Binary Redis cache initialized (no UTF-8 decoding)"
BANNER_NAMESPACE = "  - Namespace: mvt_v8"
BANNER_LAST = "  - decode_responses: False (handles binary data)"

# After the import, one line "PROBE {json}" describing what the module holds.
PROBE = """
import json, logging, sys
import kavu.tile_gate as tg
kw = tg.redis_client.connection_pool.connection_kwargs
root = logging.getLogger()
print("PROBE " + json.dumps({
    "file": tg.__file__,
    "settings": [tg.redis_host, tg.redis_port, tg.redis_db, tg.redis_password, tg.redis_username],
    "types": [type(v).__name__ for v in (tg.redis_host, tg.redis_port, tg.redis_db)],
    "kwargs": {k: kw.get(k, "<absent>") for k in ("host", "port", "db", "username", "password",
                                                   "decode_responses", "socket_connect_timeout",
                                                   "socket_timeout")},
    "root_level": root.level,
    "root_handlers": [type(h).__name__ for h in root.handlers],
}))
sys.stdout.flush()
tg.logger.info("probe record")
"""


def child_env(**settings):
    env = dict(NO_REDIS_ENV)
    env["PYTHONIOENCODING"] = "utf-8"
    env.update(settings)
    return env


def run_probe(run_python, env, cwd=None):
    proc = run_python(PROBE, env=env, cwd=cwd)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    probes = [ln for ln in lines if ln.startswith("PROBE ")]
    assert len(probes) == 1, proc.stdout
    banner = lines[:lines.index(probes[0])]
    probe = json.loads(probes[0][len("PROBE "):])
    assert probe["file"] == tg.__file__  # the child runs the build under test
    return banner, probe, proc


def banner(host, port, db):
    return [BANNER_FIRST, BANNER_NAMESPACE, "  - Redis: %s:%s/%s" % (host, port, db), BANNER_LAST]


def free_port():
    with contextlib.closing(socket.socket()) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------------------
# Settings and the start-up lines (fresh interpreter each)


@pytest.mark.subprocess
def test_startup_prints_exactly_the_four_lines(run_python):
    proc = run_python("import kavu.tile_gate", env=child_env(REDIS_HOST="cache.example.internal",
                                                              REDIS_PORT="6390", REDIS_DB="4"))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "\n".join(banner("cache.example.internal", 6390, 4)) + "\n"


@pytest.mark.subprocess
def test_defaults_without_environment_or_env_file(run_python, tmp_path):
    assert not (tmp_path / ".env").exists()
    lines, probe, _ = run_probe(run_python, child_env())
    assert lines == banner("localhost", 6379, 0)
    assert lines[2] == "  - Redis: localhost:6379/0"
    assert probe["settings"] == ["localhost", 6379, 0, None, None]
    assert probe["types"] == ["str", "int", "int"]


CLIENT_CASES = {
    # name: (environment, .env file text or None, expected settings)
    "environment": (
        {"REDIS_HOST": "redis.example.internal", "REDIS_PORT": "6380", "REDIS_DB": "2",
         "REDIS_USERNAME": "tileuser", "REDIS_PASSWORD": "s3cret-pw"},
        None,
        ["redis.example.internal", 6380, 2, "s3cret-pw", "tileuser"]),
    "env file in the working directory": (
        {},
        "REDIS_HOST=filehost.internal\nREDIS_PORT=6391\nREDIS_DB=7\n"
        "REDIS_USERNAME=fileuser\nREDIS_PASSWORD=file-pw-123\n",
        ["filehost.internal", 6391, 7, "file-pw-123", "fileuser"]),
    "environment wins over the env file": (
        {"REDIS_HOST": "envhost.internal", "REDIS_PASSWORD": "env-pw-456"},
        "REDIS_HOST=filehost.internal\nREDIS_DB=5\nREDIS_PASSWORD=file-pw-789\n",
        ["envhost.internal", 6379, 5, "env-pw-456", None]),
    "int() conversion of port and db": (
        {"REDIS_PORT": " 6381 ", "REDIS_DB": "+3"},
        None,
        ["localhost", 6381, 3, None, None]),
}


@pytest.mark.subprocess
@pytest.mark.parametrize("case", list(CLIENT_CASES))
def test_settings_and_redis_client_keywords(run_python, tmp_path, case):
    env, dotenv_text, expected = CLIENT_CASES[case]
    if dotenv_text is not None:
        (tmp_path / ".env").write_text(dotenv_text)
    lines, probe, proc = run_probe(run_python, child_env(**env))
    host, port, db, password, username = expected
    assert probe["settings"] == expected
    assert probe["types"] == ["str", "int", "int"]
    assert probe["kwargs"] == {
        "host": host, "port": port, "db": db, "username": username, "password": password,
        "decode_responses": False, "socket_connect_timeout": 5, "socket_timeout": 5,
    }
    assert lines == banner(host, port, db)
    printed = "\n".join(lines)  # everything before the probe's own line
    for secret in (password, username):
        if secret is not None:
            assert secret not in printed
            assert secret not in proc.stderr


@pytest.mark.subprocess
@pytest.mark.parametrize("variable,value", [
    ("REDIS_PORT", "abc"),
    ("REDIS_PORT", "6379.0"),
    ("REDIS_PORT", ""),
    ("REDIS_DB", "x"),
    ("REDIS_DB", "0x1"),
])
@pytest.mark.parametrize("source", ["environment", "env file"])
def test_non_numeric_port_or_db_fails_the_import(run_python, tmp_path, variable, value, source):
    env = child_env()
    if source == "environment":
        env[variable] = value
    else:
        (tmp_path / ".env").write_text("%s=%s\n" % (variable, value))
    proc = run_python("""
        import sys
        try:
            import kavu.tile_gate
        except ValueError as e:
            print("VALUE_ERROR " + str(e))
        else:
            print("IMPORTED")
        print("LOADED", "kavu.tile_gate" in sys.modules)
    """, env=env)
    assert proc.returncode == 0, proc.stderr
    # The settings come before the start-up lines: nothing was printed.
    assert proc.stdout.splitlines() == [
        "VALUE_ERROR invalid literal for int() with base 10: %r" % value, "LOADED False"]


@pytest.mark.subprocess
def test_bad_port_aborts_a_plain_import_with_value_error(run_python):
    proc = run_python("import kavu.tile_gate", env=child_env(REDIS_PORT="abc"))
    assert proc.returncode != 0
    assert proc.stdout == ""
    assert proc.stderr.rstrip().splitlines()[-1] == \
        "ValueError: invalid literal for int() with base 10: 'abc'"


@pytest.mark.subprocess
def test_unreachable_redis_does_not_affect_the_import(run_python):
    port = free_port()  # nothing listens there
    proc = run_python("""
        import asyncio, redis
        import kavu.tile_gate as tg
        tg.redis_client.set_retry(redis.asyncio.retry.Retry(redis.backoff.NoBackoff(), 0))
        try:
            asyncio.run(tg.cache.get("plots:10:5:7"))
        except redis.exceptions.ConnectionError:
            print("CONNECTION_ERROR")
    """, env=child_env(REDIS_HOST="127.0.0.1", REDIS_PORT=str(port)))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == banner("127.0.0.1", port, 0) + ["CONNECTION_ERROR"]


@pytest.mark.subprocess
def test_logging_is_configured_at_info_on_the_module_logger(run_python):
    _, probe, proc = run_probe(run_python, child_env())
    assert probe["root_level"] == logging.INFO
    assert probe["root_handlers"] == ["StreamHandler"]
    # basicConfig's default format on standard error, under the module's name
    assert "INFO:kavu.tile_gate:probe record" in proc.stderr.splitlines()


# ---------------------------------------------------------------------------
# Module attributes (the module of this test process)

IMPORTED = [
    ("aiocache", "aiocache", None),
    ("asyncio", "asyncio", None),
    ("os", "os", None),
    ("logging", "logging", None),
    ("Optional", "typing", "Optional"),
    ("asynccontextmanager", "contextlib", "asynccontextmanager"),
    ("APIRouter", "fastapi", "APIRouter"),
    ("Depends", "fastapi", "Depends"),
    ("HTTPException", "fastapi", "HTTPException"),
    ("Query", "fastapi", "Query"),
    ("Response", "fastapi", "Response"),
    ("status", "fastapi", "status"),
    ("Request", "fastapi", "Request"),
    ("JSONResponse", "fastapi.responses", "JSONResponse"),
    ("NullSerializer", "aiocache.serializers", "NullSerializer"),
    ("AsyncSession", "sqlalchemy.ext.asyncio", "AsyncSession"),
    ("text", "sqlalchemy.sql", "text"),
    ("SQLAlchemyError", "sqlalchemy.exc", "SQLAlchemyError"),
    ("get_db", "database", "get_db"),
    ("api_response", "helpers.responses", "api_response"),
    ("api_router_response", "helpers.responses", "api_router_response"),
    ("latlon_to_xyz", "helpers.utils", "latlon_to_xyz"),
    ("xyz_to_bbox_web_mercator", "helpers.utils", "xyz_to_bbox_web_mercator"),
    ("load_dotenv", "dotenv", "load_dotenv"),
]

BOUND_AFTER_IMPORTS = [
    "logger", "tileGate",
    "DEFAULT_CENTROID_ZOOM", "MAX_BBOX_AREA_WGS84", "MAX_FEATURES_GLOBAL", "CACHE_TTL_SHORT",
    "CACHE_TTL_LONG",
    "redis_host", "redis_port", "redis_db", "redis_password", "redis_username",
    "aioredis", "redis_client", "BinaryRedisCache", "cache",
]
# Cache invalidation comes with its own work; its names are checked for
# their place when they are there.
INVALIDATION = [
    "_invalidate_layer_cache_task", "invalidate_layer_cache",
    "_invalidate_all_cache_task", "invalidate_all_cache",
    "_invalidate_cache_by_pattern_task", "invalidate_cache_by_pattern",
]
SHARED_FUNCTIONS = [
    "LAYER_CONFIG",
    "get_zoom_config", "generate_mvt_sql", "db_transaction", "safe_cache_get", "safe_cache_set",
    "validate_tile_coords", "calculate_bbox_area_degrees",
]
START_UP_ORDER = [n for n, _, _ in IMPORTED] + BOUND_AFTER_IMPORTS + INVALIDATION + SHARED_FUNCTIONS


def test_module_attributes_are_bound_in_start_up_order():
    names = list(vars(tg))
    required = [n for n in START_UP_ORDER if n not in INVALIDATION]
    missing = [n for n in required if n not in names]
    assert missing == []
    assert [n for n in names if n in START_UP_ORDER] == [n for n in START_UP_ORDER if n in names]


@pytest.mark.parametrize("name,module,attr", IMPORTED)
def test_imports_are_bound_as_module_attributes(name, module, attr):
    import importlib
    source = importlib.import_module(module)
    assert getattr(tg, name) is (source if attr is None else getattr(source, attr))


def test_aioredis_is_the_asyncio_client_module_and_cache_wraps_the_client():
    import redis.asyncio
    assert tg.aioredis is redis.asyncio
    assert type(tg.redis_client) is redis.asyncio.Redis
    assert type(tg.cache) is tg.BinaryRedisCache
    assert tg.cache.redis is tg.redis_client
    assert tg.cache.namespace == "mvt_v8"


@pytest.mark.parametrize("name,value", [
    ("DEFAULT_CENTROID_ZOOM", 16),
    ("MAX_BBOX_AREA_WGS84", 1.0),
    ("MAX_FEATURES_GLOBAL", 15000),
    ("CACHE_TTL_SHORT", 1800),
    ("CACHE_TTL_LONG", 7200),
])
def test_constants(name, value):
    got = getattr(tg, name)
    assert type(got) is type(value)
    assert got == value


def test_logger_is_the_module_logger():
    assert tg.logger is logging.getLogger("kavu.tile_gate")
    assert tg.logger.name == "kavu.tile_gate"


def test_router_prefix_and_tag():
    from fastapi import APIRouter
    assert type(tg.tileGate) is APIRouter
    assert tg.tileGate.prefix == "/gis"
    assert tg.tileGate.tags == ["GIS Tiles"]
    assert type(tg.tileGate.tags) is list


@pytest.mark.parametrize("obj,doc", [
    ("BinaryRedisCache", "Simple Redis cache for binary MVT tiles without UTF-8 decoding."),
    ("BinaryRedisCache._make_key", "Create namespaced key."),
    ("BinaryRedisCache.get", "Get binary data from cache."),
    ("BinaryRedisCache.set", "Set binary data in cache with TTL."),
    ("BinaryRedisCache.delete", "Delete key from cache."),
    ("get_zoom_config", "Get optimized configuration - FIXED to show features when zoomed out."),
    ("generate_mvt_sql", "Generate MVT SQL with better low-zoom handling."),
    ("db_transaction", "Context manager for database transactions with proper cleanup."),
    ("safe_cache_get", "Safely get from cache with timeout."),
    ("safe_cache_set", "Safely set cache value."),
    ("validate_tile_coords", "Validate tile coordinates."),
    ("calculate_bbox_area_degrees", "Calculate bounding box area in square degrees."),
])
def test_docstrings(obj, doc):
    target = tg
    for part in obj.split("."):
        target = getattr(target, part)
    assert target.__doc__ == doc


def test_cache_class_shape():
    import inspect
    cls = tg.BinaryRedisCache
    assert cls.__mro__ == (cls, object)
    assert cls.__name__ == cls.__qualname__ == "BinaryRedisCache"
    assert cls.__module__ == "kavu.tile_gate"
    methods = ["__init__", "_make_key", "get", "set", "delete"]
    assert [k for k in vars(cls) if k in methods] == methods
    for name in ("get", "set", "delete"):
        assert inspect.iscoroutinefunction(getattr(cls, name)), name
    assert cls.get.__annotations__ == {"key": "str", "return": "Optional[bytes]"}
    assert cls.set.__annotations__ == {"key": "str", "value": "bytes", "ttl": "int"}
    assert cls.delete.__annotations__ == {"key": "str"}
    assert str(inspect.signature(cls.set)) == "(self, key: 'str', value: 'bytes', ttl: 'int' = 3600)"


def test_guarded_cache_functions_are_coroutine_functions():
    import inspect
    for f in (tg.safe_cache_get, tg.safe_cache_set):
        assert inspect.iscoroutinefunction(f)
        assert asyncio.iscoroutinefunction(f)
    get_sig = inspect.signature(tg.safe_cache_get)
    assert list(get_sig.parameters) == ["key", "timeout"]
    assert get_sig.parameters["timeout"].default == 1.0
    assert get_sig.return_annotation == typing.Optional[bytes]
    set_sig = inspect.signature(tg.safe_cache_set)
    assert list(set_sig.parameters) == ["key", "value", "ttl"]
    assert all(p.default is inspect.Parameter.empty for p in set_sig.parameters.values())


# ---------------------------------------------------------------------------
# The layer catalogue

EXPECTED_LAYER_CONFIG = {
    "plots": {
        "table": '"GIS"."PLOT"', "id_col": '"ID"', "geom_col": '"GEOMETRY"',
        "properties": ['"ID"', '"PLOT_NO"', '"STATUS"', '"AREA_SYSTEM"', '"GENERAL_LU"',
                       '"CADZONE"', '"DETAIL_LU"', '"file_no"'],
        "min_zoom": 8},
    "beacons": {
        "table": '"GIS"."BEACON"', "id_col": '"ID"', "geom_col": '"GEOMETRY"',
        "properties": ['"ID"', '"BEACON_NO"', '"STATUS"', '"REMARK"'],
        "min_zoom": 12},
    "cadzones": {
        "table": '"GIS"."CadZones"', "id_col": '"id"', "geom_col": '"geometry"',
        "properties": ['"id"', '"name"', '"district_id"'],
        "min_zoom": 4},
    "districts": {
        "table": '"GIS"."Districts"', "id_col": '"id"', "geom_col": '"geometry"',
        "properties": ['"id"', '"name"', '"lga_id"'],
        "min_zoom": 3},
    "lgas": {
        "table": '"GIS"."LGAs"', "id_col": '"id"', "geom_col": '"geometry"',
        "properties": ['"id"', '"name"'],
        "min_zoom": 2},
}


def test_layer_config_is_exactly_the_catalogue():
    cfg = tg.LAYER_CONFIG
    assert type(cfg) is dict
    assert cfg == EXPECTED_LAYER_CONFIG
    assert list(cfg) == ["plots", "beacons", "cadzones", "districts", "lgas"]
    for name, record in cfg.items():
        assert type(record) is dict
        assert list(record) == ["table", "id_col", "geom_col", "properties", "min_zoom"], name
        assert type(record["properties"]) is list
        assert type(record["min_zoom"]) is int
        assert all(type(v) is str for k, v in record.items() if k not in ("properties", "min_zoom"))
