"""The asyncio bridge: C++ coroutines driven by asyncio, and back."""
import asyncio
import collections.abc
import gc
import inspect
import re
import sys
import tracemalloc
import weakref

import pytest

probe = pytest.importorskip("kavu._bridge_probe")


class Boom(Exception):
    pass


async def raise_boom(message="boom"):
    await asyncio.sleep(0)
    raise Boom(message)


def pending_future():
    return asyncio.get_running_loop().create_future()


# ---- the coroutine protocol ---------------------------------------------------


def test_objects_are_coroutines_for_asyncio():
    coro = probe.await_value(object())
    try:
        assert asyncio.iscoroutine(coro)
        assert isinstance(coro, collections.abc.Coroutine)
        assert coro.__await__() is coro
        assert coro.cr_running is False
    finally:
        coro.close()


def test_manual_send_yields_the_future_and_returns_through_stop_iteration():
    loop = asyncio.new_event_loop()
    try:
        fut = loop.create_future()
        coro = probe.await_value(fut)
        with pytest.raises(TypeError, match="just-started"):
            coro.send(1)
        yielded = coro.send(None)
        assert yielded is fut
        assert coro.cr_await is not None
        fut.set_result((1, 2))  # a tuple result must not be unpacked
        with pytest.raises(StopIteration) as stop:
            coro.send(None)
        assert stop.value.value == (1, 2)
        with pytest.raises(RuntimeError, match="already awaited"):
            coro.send(None)
    finally:
        loop.close()


def test_throw_accepts_the_three_argument_form():
    loop = asyncio.new_event_loop()
    try:
        fut = loop.create_future()
        coro = probe.catch_and_report(fut)
        coro.send(None)
        with pytest.raises(StopIteration) as stop:
            coro.throw(Boom, Boom("legacy"), None)
        assert stop.value.value == ("Boom", "legacy")
    finally:
        loop.close()


def test_throw_into_unstarted_coroutine_raises_without_running_it():
    log = []
    coro = probe.catch_and_reraise(object(), log)
    with pytest.raises(Boom):
        coro.throw(Boom("early"))
    assert log == []


async def test_results_of_many_shapes_come_back():
    fut = pending_future()
    asyncio.get_running_loop().call_later(0.01, fut.set_result, {"k": [1]})
    assert await probe.await_value(fut) == {"k": [1]}
    assert await probe.await_value(asyncio.sleep(0, result="native")) == "native"
    # a completed future does not go back to the loop
    done = pending_future()
    done.set_result(7)
    assert await probe.await_value(done) == 7


async def test_non_awaitable_raises_type_error_inside_the_coroutine():
    assert await probe.catch_and_report(42) == ("TypeError", "object int can't be used in 'await' expression")


async def test_gather_and_create_task():
    results = await asyncio.gather(*(probe.await_value(asyncio.sleep(0.001 * i, result=i)) for i in range(20)))
    assert results == list(range(20))
    task = asyncio.create_task(probe.chain(asyncio.sleep(0, result="t"), 2))
    assert await task == "t"


# ---- exceptions in both directions ----------------------------------------------


async def test_python_exception_caught_in_cpp_keeps_type_and_message():
    assert await probe.catch_and_report(raise_boom("with detail")) == ("Boom", "with detail")


async def test_python_exception_reraised_from_cpp_is_the_same_object():
    original = Boom("identity")

    async def raiser():
        raise original

    log = []
    with pytest.raises(Boom) as info:
        await probe.catch_and_reraise(raiser(), log)
    assert info.value is original
    assert log == ["Boom"]


@pytest.mark.parametrize(
    "kind, exc_type, message",
    [
        ("runtime", RuntimeError, "runtime failure in C++"),
        ("invalid_argument", ValueError, "bad argument in C++"),
        ("value_error", ValueError, "value error from C++"),
        ("key_error", KeyError, "missing"),
    ],
)
async def test_cpp_exception_leaves_the_coroutine_as_python_exception(kind, exc_type, message):
    with pytest.raises(exc_type, match=re.escape(message)):
        await probe.raise_cpp(kind)


async def test_exception_travels_through_a_nested_chain():
    assert await probe.chain(asyncio.sleep(0.01, result="deep"), 4) == "deep"
    with pytest.raises(Boom, match="from the bottom"):
        await probe.chain(raise_boom("from the bottom"), 3)


# ---- cancellation, time-outs, close ---------------------------------------------


async def test_cancellation_mid_await_reaches_the_awaited_future_and_cleanup_runs():
    log = []
    inner = pending_future()
    cleaned = []

    async def cleanup():
        await asyncio.sleep(0)  # a real suspension during the clean-up
        cleaned.append(True)
        return "closed"

    task = asyncio.create_task(probe.cleanup_then_reraise(inner, cleanup, log))
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert inner.cancelled()
    assert log == ["CancelledError", "cleaned"]
    assert cleaned == [True]


async def test_wait_for_timeout_around_cpp_coroutine_awaiting_slow_future():
    slow = pending_future()
    asyncio.get_running_loop().call_later(5, lambda: slow.done() or slow.set_result("late"))
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(probe.await_value(slow), timeout=0.05)
    assert slow.cancelled()


async def test_wait_for_timeout_through_a_chain_cancels_the_innermost_await():
    inner = pending_future()
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(probe.chain(inner, 3), timeout=0.05)
    assert inner.cancelled()


# ---- bounded waits: the bridge's own wait_for ------------------------------------

# Each case runs against asyncio.wait_for too: the bridge's wait answers as it does.
# The cases name the function: pytest's parameters outlive the interpreter's
# clean-up at exit, and a probe function held there would count as a leak of
# the probe module in the sanitizer run.
WAITS = {"asyncio.wait_for": asyncio.wait_for, "bridge": probe.bounded_wait}


@pytest.mark.parametrize("wait_name", sorted(WAITS))
@pytest.mark.parametrize("awaitable, expected", [
    (lambda: asyncio.sleep(0, result="slept"), "slept"),
    (lambda: probe.chain(asyncio.sleep(0.01, result="deep"), 3), "deep"),
    (lambda: raise_boom("inner failure"), Boom("inner failure")),
], ids=["result", "result through a chain", "exception"])
async def test_bounded_wait_passes_result_and_exception_through(wait_name, awaitable, expected):
    wait = WAITS[wait_name]
    if isinstance(expected, Exception):
        with pytest.raises(type(expected), match=str(expected)):
            await wait(awaitable(), 5)
    else:
        assert await wait(awaitable(), 5) == expected


@pytest.mark.parametrize("wait_name", sorted(WAITS))
async def test_bounded_wait_cancels_and_unwinds_the_inner_work_before_its_timeout_error(wait_name):
    wait = WAITS[wait_name]
    log, inner = [], pending_future()

    async def cleanup():
        await asyncio.sleep(0)
        log.append("cleanup finished")

    with pytest.raises(asyncio.TimeoutError) as raised:
        await wait(probe.cleanup_then_reraise(inner, cleanup, log), 0.05)
    assert raised.value.args == ()
    assert inner.cancelled()
    assert log == ["CancelledError", "cleanup finished", "cleaned"]
    # The time-out is not a cancellation of the caller: it goes on awaiting.
    assert await asyncio.sleep(0.01, result="still running") == "still running"
    if hasattr(asyncio.Task, "cancelling"):
        assert asyncio.current_task().cancelling() == 0


@pytest.mark.parametrize("wait_name", sorted(WAITS))
async def test_bounded_wait_hands_a_cancellation_of_the_caller_to_the_inner_work(wait_name):
    wait = WAITS[wait_name]
    inner = pending_future()
    task = asyncio.create_task(wait(probe.await_value(inner), 30))
    await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert inner.cancelled()


async def test_bounded_wait_leaves_no_timer_behind_once_answered():
    # A bound that ran out after the answer must not cancel what the caller does next.
    assert await probe.bounded_wait(asyncio.sleep(0, result="quick"), 0.02) == "quick"
    assert await asyncio.sleep(0.1, result="undisturbed") == "undisturbed"


async def test_bounded_wait_reference_counts_balance_over_answers_failures_and_time_outs():
    value, err = object(), Boom("counted")

    async def answer():
        await asyncio.sleep(0)
        return value

    async def fail():
        await asyncio.sleep(0)
        raise err

    async def rounds(n):
        for _ in range(n):
            assert await probe.bounded_wait(answer(), 5) is value
            with pytest.raises(Boom):
                await probe.bounded_wait(fail(), 5)
            slow = pending_future()
            with pytest.raises(asyncio.TimeoutError):
                await probe.bounded_wait(slow, 0.001)
            del slow
        gc.collect()
        return sys.getrefcount(value), sys.getrefcount(err), sys.getrefcount(asyncio.current_task())

    assert await rounds(10) == await rounds(40)


async def test_cpp_code_may_swallow_a_cancellation():
    task = asyncio.create_task(probe.swallow_cancel(pending_future(), "kept going"))
    await asyncio.sleep(0)
    task.cancel()
    assert await task == "kept going"


def test_close_of_a_suspended_coroutine_closes_the_awaited_iterator():
    closed = []

    class Awaitable:
        def __await__(self):
            try:
                yield None
            finally:
                closed.append(True)

    coro = probe.await_value(Awaitable())
    assert coro.send(None) is None
    assert coro.close() is None
    assert closed == [True]
    assert coro.close() is None  # idempotent


def test_close_that_awaits_and_suspends_again_is_reported():
    loop = asyncio.new_event_loop()
    try:
        first, second = loop.create_future(), loop.create_future()
        coro = probe.cleanup_then_reraise(first, lambda: second, [])
        coro.send(None)
        with pytest.raises(RuntimeError, match="ignored GeneratorExit"):
            coro.close()
    finally:
        loop.close()


def test_unawaited_coroutine_warns_like_native_ones():
    with pytest.warns(RuntimeWarning, match="was never awaited"):
        probe.await_value(None)
        gc.collect()


# ---- async context managers in C++ ----------------------------------------------


async def test_async_context_manager_written_in_cpp():
    log = []
    async with probe.Resource(log) as resource:
        assert isinstance(resource, probe.Resource)
        log.append("body")
    assert log == ["enter", "body", "exit"]

    log = []
    with pytest.raises(Boom):
        async with probe.Resource(log):
            raise Boom()
    assert log == ["enter", "exit:Boom"]

    log = []
    async with probe.Resource(log, suppress=True):
        raise Boom()
    assert log == ["enter", "exit:Boom"]


# ---- endpoint functions -----------------------------------------------------------


def test_published_function_passes_for_a_coroutine_function():
    fn = probe.echo_endpoint
    assert inspect.iscoroutinefunction(fn)
    assert asyncio.iscoroutinefunction(fn)
    assert inspect.isroutine(fn)
    assert fn.__name__ == "echo_endpoint"
    assert fn.__qualname__ == "echo_endpoint"
    assert fn.__module__ == "kavu._bridge_probe"
    assert fn.__doc__ == "Echo the parameters back."
    sig = inspect.signature(fn)
    assert list(sig.parameters) == ["name", "count", "request"]
    from fastapi import Request
    from fastapi.params import Query

    assert sig.parameters["name"].annotation is str
    assert sig.parameters["name"].default is inspect.Parameter.empty
    assert sig.parameters["count"].annotation is int
    assert isinstance(sig.parameters["count"].default, Query)
    assert sig.parameters["request"].annotation is Request
    assert sig.parameters["request"].default is None


async def test_published_function_binds_arguments_like_python():
    assert (await probe.echo_endpoint("a", 2))["count"] == 2
    assert (await probe.echo_endpoint(count=3, name="b"))["name"] == "b"
    with pytest.raises(TypeError, match="missing required argument: 'name'"):
        probe.echo_endpoint()
    with pytest.raises(TypeError, match="unexpected keyword argument 'nope'"):
        probe.echo_endpoint("a", nope=1)
    with pytest.raises(TypeError, match="multiple values for argument 'name'"):
        probe.echo_endpoint("a", name="b")
    with pytest.raises(TypeError, match="takes 3 positional arguments but 4 were given"):
        probe.echo_endpoint("a", 1, None, 4)
    with pytest.raises(TypeError, match="argument 'count' has the wrong type"):
        probe.echo_endpoint("a", "three")


def test_fastapi_parses_requests_for_it_and_awaits_it_on_the_loop():
    from fastapi import FastAPI
    from fastapi.testclient import TestClient

    app = FastAPI()
    app.get("/echo/{name}")(probe.echo_endpoint)
    with TestClient(app) as client:
        r = client.get("/echo/abc", params={"count": 7})
        assert r.status_code == 200
        assert r.json() == {"name": "abc", "count": 7, "on_loop": True, "has_request": True}
        assert client.get("/echo/abc").json()["count"] == 3
        assert client.get("/echo/abc", params={"count": "x"}).status_code == 422
        params = {p["name"]: p for p in app.openapi()["paths"]["/echo/{name}"]["get"]["parameters"]}
        assert params["count"]["description"] == "How many"
        assert params["name"]["in"] == "path"


# ---- lifetimes -----------------------------------------------------------------------


async def test_reference_counts_balance_across_awaits_and_results():
    a, b = object(), object()
    base_a, base_b = sys.getrefcount(a), sys.getrefcount(b)
    for pick_first in (True, False):
        for _ in range(50):
            first, second = pending_future(), pending_future()
            first.set_result(a)
            second.set_result(b)
            chosen = await probe.conditional_results(first, second, pick_first)
            assert chosen is (a if pick_first else b)
            del first, second, chosen
    gc.collect()
    assert (sys.getrefcount(a), sys.getrefcount(b)) == (base_a, base_b)


async def test_reference_counts_balance_on_exception_and_cancellation_paths():
    err = Boom("counted")

    async def raiser():
        raise err

    base = sys.getrefcount(err)
    for _ in range(50):
        with pytest.raises(Boom):
            await probe.catch_and_reraise(raiser(), [])
        await probe.catch_and_report(raiser())
    gc.collect()
    assert sys.getrefcount(err) == base

    # asyncio itself keeps the last finished task's result around for a
    # while, so compare counts after more and fewer rounds instead.
    marker = object()

    async def rounds(n):
        for _ in range(n):
            task = asyncio.create_task(probe.swallow_cancel(pending_future(), marker))
            await asyncio.sleep(0)
            task.cancel()
            assert await task is marker
            del task
        gc.collect()
        return sys.getrefcount(marker)

    assert await rounds(10) == await rounds(40)


def test_cycle_through_a_suspended_coroutine_is_collected():
    loop = asyncio.new_event_loop()
    try:
        fut = loop.create_future()
        coro = probe.await_value(fut)
        coro.send(None)
        fut.add_done_callback(lambda _f, c=coro: c)  # coroutine -> future -> callback -> coroutine
        ref = weakref.ref(coro)
        del coro, fut
        gc.collect()
        assert ref() is None
    finally:
        loop.close()


async def test_hundred_thousand_awaits_keep_memory_and_refcounts_flat(capsys):
    value = object()
    done = pending_future()
    done.set_result(value)

    async def one():
        return value

    base_ref = sys.getrefcount(value)
    await probe.await_many(one, 1000)  # warm caches and free lists
    gc.collect()
    tracemalloc.start()
    before, _ = tracemalloc.get_traced_memory()
    objects_before = len(gc.get_objects())
    assert await probe.await_many(one, 100_000) == 100_000
    assert await probe.await_many(lambda: done, 100_000) == 100_000
    gc.collect()
    after, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    objects_after = len(gc.get_objects())
    with capsys.disabled():
        print(
            f"\n[bridge] 200000 awaits: traced memory {before} -> {after} bytes (peak {peak}), "
            f"gc objects {objects_before} -> {objects_after}, "
            f"refcount of result {base_ref} -> {sys.getrefcount(value)}"
        )
    assert sys.getrefcount(value) == base_ref
    assert after - before < 64 * 1024
    assert objects_after - objects_before < 100


# ---- async generators in C++ --------------------------------------------------------


async def test_async_generator_iterates_sends_and_closes():
    sleeper = lambda: asyncio.sleep(0)  # noqa: E731
    assert [v async for v in probe.count_up(3, sleeper)] == [0, 1, 2]

    gen = probe.count_up(5, sleeper)
    assert isinstance(gen, collections.abc.AsyncGenerator)
    assert await gen.__anext__() == 0
    assert await gen.asend("echo") == "echo"
    assert await gen.__anext__() == 1
    assert await gen.aclose() is None
    with pytest.raises(StopAsyncIteration):
        await gen.__anext__()

    empty = probe.count_up(0, sleeper)
    with pytest.raises(StopAsyncIteration):
        await empty.__anext__()


class RecordingSession:
    """Stands in for a database session: records the calls, each a real await."""

    def __init__(self, fail_commit=False):
        self.calls = []
        self.fail_commit = fail_commit

    async def _record(self, name):
        await asyncio.sleep(0)
        self.calls.append(name)
        if name == "commit" and self.fail_commit:
            raise Boom("commit failed")

    def commit(self):
        return self._record("commit")

    def rollback(self):
        return self._record("rollback")

    def close(self):
        return self._record("close")


async def test_asynccontextmanager_over_a_cpp_async_generator():
    session = RecordingSession()
    async with probe.scope(session) as entered:
        assert entered is session
    assert session.calls == ["commit", "close"]

    session = RecordingSession()
    original = Boom("in the block")
    with pytest.raises(Boom) as info:
        async with probe.scope(session):
            raise original
    assert info.value is original
    assert session.calls == ["rollback", "close"]

    session = RecordingSession(fail_commit=True)
    with pytest.raises(Boom, match="commit failed"):
        async with probe.scope(session):
            pass
    assert session.calls == ["commit", "rollback", "close"]


async def test_cancellation_inside_a_cpp_context_manager_closes_without_rollback():
    session = RecordingSession()
    started = asyncio.Event()

    async def block():
        async with probe.scope(session):
            started.set()
            await asyncio.sleep(10)

    task = asyncio.create_task(block())
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert session.calls == ["close"]


# ---- async_with over context managers written in Python -------------------------------


class Manager:
    """A class-based async context manager that records what it sees."""

    def __init__(self, log, suppress=False, fail_enter=False):
        self.log, self.suppress, self.fail_enter = log, suppress, fail_enter

    async def __aenter__(self):
        await asyncio.sleep(0)
        if self.fail_enter:
            raise Boom("enter failed")
        self.log.append("enter")
        return "entered"

    async def __aexit__(self, exc_type, exc, tb):
        await asyncio.sleep(0)
        self.log.append(("exit", exc_type, exc, tb is not None))
        return self.suppress


def generator_manager(log, suppress=False):
    """The same through contextlib.asynccontextmanager: it suppresses by
    catching the exception thrown in at its yield."""
    import contextlib

    @contextlib.asynccontextmanager
    async def manage():
        log.append("enter")
        try:
            yield "entered"
        except Boom as e:
            log.append(("exit", Boom, e, e.__traceback__ is not None))
            if not suppress:
                raise
        else:
            log.append(("exit", None, None, False))

    return manage()


MANAGERS = [pytest.param(Manager, id="class"), pytest.param(generator_manager, id="asynccontextmanager")]


async def raise_it(error):
    await asyncio.sleep(0)
    raise error


async def body_returning(value):
    await asyncio.sleep(0)
    return value


@pytest.mark.parametrize("make", MANAGERS)
async def test_async_with_runs_the_body_between_enter_and_exit(make):
    log = []
    assert await probe.async_with(make(log), body_returning(41)) == 41
    assert log == ["enter", ("exit", None, None, False)]


@pytest.mark.parametrize("make", MANAGERS)
@pytest.mark.parametrize("suppress", [False, True])
async def test_async_with_hands_the_body_error_to_exit(make, suppress):
    log = []
    original = Boom("in the body")
    if suppress:
        assert await probe.async_with(make(log, suppress=True), raise_it(original)) is None
    else:
        with pytest.raises(Boom) as raised:
            await probe.async_with(make(log), raise_it(original))
        assert raised.value is original
    assert log == ["enter", ("exit", Boom, original, True)]


async def test_async_with_a_failing_enter_closes_the_body_unrun():
    log = []
    body = body_returning(1)
    with pytest.raises(Boom, match="enter failed"):
        await probe.async_with(Manager(log, fail_enter=True), body)
    assert log == []
    assert inspect.getcoroutinestate(body) == inspect.CORO_CLOSED


async def test_async_with_exit_answer_that_has_no_truth_raises_its_error():
    class NoTruth:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    class NoTruthManager(Manager):
        async def __aexit__(self, *exc):
            return NoTruth()

    with pytest.raises(ZeroDivisionError, match="no truth"):
        await probe.async_with(NoTruthManager([]), raise_it(Boom()))


# ---- what each kind of object says, beside its native counterpart ---------------------


async def native_count_up(n, sleeper):
    for i in range(n):
        await sleeper()
        sent = yield i
        if sent is not None:
            yield sent


def _error_of(step):
    try:
        step.send(None)
    except BaseException as e:  # noqa: B902 -- the message is what is compared
        return type(e), str(e)
    return None


@pytest.mark.parametrize("kind", ["native", "cpp"])  # by name, as WAITS
async def test_async_generator_refusals_use_async_generator_words(kind):
    make = {"native": native_count_up, "cpp": probe.count_up}[kind]
    gate = asyncio.Event()
    gen = make(3, gate.wait)
    first = gen.__anext__()
    assert first.send(None) is not None  # suspended inside the generator's await
    assert _error_of(gen.__anext__()) == (RuntimeError, "anext(): asynchronous generator is already running")
    assert _error_of(gen.athrow(Boom())) == (RuntimeError, "athrow(): asynchronous generator is already running")
    assert _error_of(gen.aclose()) == (RuntimeError, "aclose(): asynchronous generator is already running")
    gate.set()
    assert await first == 0
    assert _error_of(first) == (RuntimeError, "cannot reuse already awaited __anext__()/asend()")
    closing = gen.aclose()
    await closing
    assert _error_of(closing) == (RuntimeError, "cannot reuse already awaited aclose()/athrow()")


async def test_an_async_generator_that_yields_while_closing_says_so():
    async def native():
        try:
            yield 1
        finally:
            yield 2

    for gen in (native(), probe.yield_while_closing()):
        assert await gen.__anext__() == 1
        with pytest.raises(RuntimeError, match="^async generator ignored GeneratorExit$"):
            await gen.aclose()
