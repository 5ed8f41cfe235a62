"""The public module-level functions of both modules as Python tooling sees
them: inspect.signature, help(), the names, the docstrings, the kind of
function, and calls that name every argument."""
import asyncio
import collections.abc
import inspect
import pydoc
import sys
import typing

import pytest

tile_gate = pytest.importorskip("kavu.tile_gate")
plots = pytest.importorskip("kavu.plots")

from sqlalchemy.ext.asyncio import AsyncSession  # noqa: E402

TUPLE_OF_SQL_AND_RECORD = "tuple[str, dict]" if sys.version_info < (3, 9) else tuple[str, dict]

# (module, name, kind, [(parameter, annotation, default)], return annotation, docstring)
# with E for "no annotation" / "no default", None for "no docstring".
E = inspect.Parameter.empty
PUBLIC_FUNCTIONS = [
    (tile_gate, "get_zoom_config", "function", [("zoom", int, E), ("layer_name", str, E)], dict,
     "Get optimized configuration - FIXED to show features when zoomed out."),
    (tile_gate, "generate_mvt_sql", "function", [("layer_name", str, E), ("zoom", typing.Optional[int], None)],
     TUPLE_OF_SQL_AND_RECORD, "Generate MVT SQL with better low-zoom handling."),
    (tile_gate, "db_transaction", "function", [("db", AsyncSession, E)], E,
     "Context manager for database transactions with proper cleanup."),
    (tile_gate, "safe_cache_get", "coroutine", [("key", str, E), ("timeout", float, 1.0)], typing.Optional[bytes],
     "Safely get from cache with timeout."),
    (tile_gate, "safe_cache_set", "coroutine", [("key", str, E), ("value", bytes, E), ("ttl", int, E)], E,
     "Safely set cache value."),
    (tile_gate, "validate_tile_coords", "function", [("z", int, E), ("x", int, E), ("y", int, E)], bool,
     "Validate tile coordinates."),
    (tile_gate, "calculate_bbox_area_degrees", "function",
     [("minx", float, E), ("miny", float, E), ("maxx", float, E), ("maxy", float, E)], float,
     "Calculate bounding box area in square degrees."),
    (tile_gate, "_invalidate_layer_cache_task", "coroutine", [("layer_name", str, E)], int,
     "Internal task for cache invalidation."),
    (tile_gate, "invalidate_layer_cache", "function", [("layer_name", str, E)], E,
     "\n    Invalidate all cached tiles for a specific layer (runs as background task).\n"),
    (tile_gate, "_invalidate_all_cache_task", "coroutine", [], int, "Internal task for invalidating all cache."),
    (tile_gate, "invalidate_all_cache", "function", [], E,
     "\n    Invalidate ALL cached tiles across all layers (runs as background task).\n"),
    (tile_gate, "_invalidate_cache_by_pattern_task", "coroutine", [("pattern", str, E)], int,
     "Internal task for pattern-based cache invalidation."),
    (tile_gate, "invalidate_cache_by_pattern", "function", [("pattern", str, E)], E,
     "\n    Invalidate cache entries matching a custom pattern (runs as background task).\n"),
    (tile_gate, "reset_redis_breaker", "function", [], E,
     "Use Redis again at once: the next request tries it, whether or not the cool-down has passed."),
    (plots, "project_geometry", "function", [("geometry", E, E)], E, None),
    (plots, "get_recommended_scale", "function",
     [("survey_width_m", E, E), ("survey_height_m", E, E), ("max_width_mm", E, 190), ("max_height_mm", E, 250)],
     E, None),
    (plots, "add_north_arrow", "function", [("ax", E, E), ("loc", E, (0.85, 0.85)), ("size", E, 0.1)], E, None),
    (plots, "add_scale_bar", "function", [("ax", E, E), ("scale", E, E), ("position", E, (0.5, 0.05))], E, None),
    (plots, "generate_plot", "function",
     [("parcel_data", E, E), ("selected_parcel_number", E, E), ("road_data", E, E),
      ("columnname", E, "parcel_number"), ("bounding_box", E, None), ("max_width_mm", E, 190),
      ("max_height_mm", E, 160)], E, None),
]


def _squeezed(text):
    return "".join(text.split())


def _help_text(thing):
    """help()'s text without blanks and line breaks (newer pydoc wraps long signatures)."""
    return _squeezed(pydoc.plain(pydoc.render_doc(thing)))


def _id(case):
    return "%s.%s" % (case[0].__name__.split(".")[-1], case[1])


@pytest.mark.parametrize("module, name, kind, parameters, returns, doc", PUBLIC_FUNCTIONS,
                         ids=[_id(c) for c in PUBLIC_FUNCTIONS])
def test_signature_names_and_kind(module, name, kind, parameters, returns, doc):
    fn = getattr(module, name)
    sig = inspect.signature(fn)
    got = [(p.name, p.annotation, p.default) for p in sig.parameters.values()]
    assert got == parameters
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())
    assert sig.return_annotation == returns
    assert (fn.__name__, fn.__qualname__, fn.__module__) == (name, name, module.__name__)
    if doc is None or not doc.startswith("\n"):
        assert fn.__doc__ == doc
    else:  # the long scheduler texts: a block that opens with a new line
        assert fn.__doc__.startswith("\n") and inspect.cleandoc(fn.__doc__).startswith(doc.strip())
    assert inspect.iscoroutinefunction(fn) is (kind == "coroutine")
    assert asyncio.iscoroutinefunction(fn) is (kind == "coroutine")
    assert not inspect.isasyncgenfunction(fn)
    assert inspect.isroutine(fn)
    # help() documents it under its name with that signature.
    assert _squeezed("%s%s" % (name, sig)) in _help_text(fn)
    # The annotations dict agrees with the signature.
    expected = {p: a for p, a, _ in parameters if a is not E}
    if returns is not E:
        expected["return"] = returns
    assert fn.__annotations__ == expected


def test_help_of_each_module_lists_its_functions_with_their_signatures():
    for module, names in ((tile_gate, ["validate_tile_coords", "invalidate_layer_cache", "safe_cache_get"]),
                          (plots, ["generate_plot", "add_scale_bar"])):
        text = _help_text(module)
        for name in names:
            assert _squeezed("%s%s" % (name, inspect.signature(getattr(module, name)))) in text


def test_db_transaction_wraps_an_async_generator_function():
    generator_function = tile_gate.db_transaction.__wrapped__
    assert inspect.isasyncgenfunction(generator_function)
    assert not inspect.iscoroutinefunction(generator_function)
    assert generator_function.__name__ == generator_function.__qualname__ == "db_transaction"
    assert str(inspect.signature(generator_function)) == str(inspect.signature(tile_gate.db_transaction))
    generator = generator_function(object())
    try:
        assert isinstance(generator, collections.abc.AsyncGenerator)
        assert generator.__name__ == generator.__qualname__ == "db_transaction"
    finally:
        asyncio.new_event_loop().run_until_complete(generator.aclose())


def _axes():
    fig = plots.plt.figure()
    return fig, fig.add_subplot(1, 1, 1)


def _parcel():
    from plan_fixtures import parcel
    return [parcel(17, [(0, 0), (40, 0), (40, 30), (0, 30)], names=["A", "B", "C", "D"])]


def _drawn(fig):
    """What an axes carries after a furniture call, as comparable values."""
    ax = fig.axes[0]
    try:
        return ([t.get_text() for t in ax.texts], len(ax.patches), len(ax.lines))
    finally:
        plots.plt.close(fig)


# Each call by keyword gives what the positional call gives.
KEYWORD_CALLS = [
    ("validate_tile_coords", (1, 1, 1), {"y": 1, "x": 1, "z": 1}),
    ("validate_tile_coords", (21, 0, 0), {"z": 21, "x": 0, "y": 0}),
    ("calculate_bbox_area_degrees", (0.5, 0.25, 2.5, 3.25), {"maxy": 3.25, "maxx": 2.5, "miny": 0.25, "minx": 0.5}),
    ("get_zoom_config", (12, "plots"), {"layer_name": "plots", "zoom": 12}),
    ("generate_mvt_sql", ("lgas", 8), {"zoom": 8, "layer_name": "lgas"}),
    ("generate_mvt_sql", ("lgas",), {"layer_name": "lgas"}),
    ("get_recommended_scale", (1000, 500, 190, 160), {"survey_width_m": 1000, "survey_height_m": 500,
                                                      "max_height_mm": 160}),
    ("get_recommended_scale", (30, 30), {"survey_height_m": 30, "survey_width_m": 30}),
]


@pytest.mark.parametrize("name, args, kwargs", KEYWORD_CALLS)
def test_keyword_calls_bind_like_positional_ones(name, args, kwargs):
    module = tile_gate if hasattr(tile_gate, name) else plots
    fn = getattr(module, name)
    assert fn(**kwargs) == fn(*args)


def test_keyword_calls_of_the_renderer():
    from shapely.geometry import Point

    point = Point(380000.0, 720000.0)
    assert plots.project_geometry(geometry=point).equals(plots.project_geometry(point))
    for fn, kwargs in ((plots.add_north_arrow, {"loc": (0.8, 0.8), "size": 0.05}),
                       (plots.add_scale_bar, {"scale": 1000, "position": (0.2, 0.2)})):
        fig, ax = _axes()
        fn(ax=ax, **kwargs)
        by_keyword = _drawn(fig)
        fig, ax = _axes()
        fn(ax, *kwargs.values())
        assert by_keyword == _drawn(fig)
    by_keyword = plots.generate_plot(parcel_data=_parcel(), selected_parcel_number=17, road_data=None,
                                     max_height_mm=160, columnname="parcel_number")
    assert by_keyword[1:] == plots.generate_plot(_parcel(), 17, None)[1:]


@pytest.mark.parametrize("call, message", [
    (lambda: tile_gate.validate_tile_coords(1, 1), "missing required argument: 'y'"),
    (lambda: tile_gate.validate_tile_coords(1, 1, 1, 1), "takes 3 positional arguments but 4 were given"),
    (lambda: tile_gate.get_zoom_config(12, layer="plots"), "unexpected keyword argument 'layer'"),
    (lambda: tile_gate.generate_mvt_sql("lgas", layer_name="lgas"), "multiple values for argument 'layer_name'"),
    (lambda: plots.get_recommended_scale(survey_width_m=1), "missing required argument: 'survey_height_m'"),
    (lambda: plots.add_scale_bar(None, scale=1, pos=(0, 0)), "unexpected keyword argument 'pos'"),
    (lambda: tile_gate.invalidate_all_cache(1), "takes 0 positional arguments but 1 were given"),
])
def test_calls_that_do_not_bind_are_type_errors_naming_the_function(call, message):
    with pytest.raises(TypeError, match=message) as raised:
        call()
    assert str(raised.value).split("(")[0] in {n for _, n, *_ in PUBLIC_FUNCTIONS}


async def test_keyword_calls_of_the_coroutines_and_schedulers(redis_server, redis_db, db_session):
    await tile_gate.safe_cache_set(key="sig:a", value=b"\x00\xff", ttl=60)
    assert await tile_gate.safe_cache_get(key="sig:a", timeout=2.0) == b"\x00\xff"
    assert redis_db.ttl("mvt_v8:sig:a") > 0
    redis_db.set("mvt_v8:sig:b", b"1")
    assert await tile_gate._invalidate_cache_by_pattern_task(pattern="sig:b") == 1
    assert await tile_gate._invalidate_layer_cache_task(layer_name="nolayer") == 0
    tile_gate.invalidate_cache_by_pattern(pattern="sig:*")
    tile_gate.invalidate_layer_cache(layer_name="nolayer")
    for _ in range(200):
        if not redis_db.exists("mvt_v8:sig:a"):
            break
        await asyncio.sleep(0.01)
    assert not redis_db.exists("mvt_v8:sig:a")
    async with tile_gate.db_transaction(db=db_session):
        assert (await db_session.execute(tile_gate.text("SELECT 1"))).scalar_one() == 1
