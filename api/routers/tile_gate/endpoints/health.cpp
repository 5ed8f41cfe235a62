// The health check and the readiness check. Each probe -- one cache read, and a `SELECT 1` on a
// session of the host's get_db -- runs as its own task, both at once, so
// that two things stay apart that a single `await` cannot tell apart: a probe
// failing (an error, a time-out, even a cancellation of the probe's own
// work), which makes that part "unhealthy", and the cancellation of this
// handler's task, which must propagate. Either way no probe outlives the
// handler.
//
// Health answers 200 whatever the probes find; readiness, for a balancer,
// answers 503 unless both found their part usable. Both give the same body.
//
// The handler keeps its signature without parameters: the database session
// comes from driving get_db's generator here, as FastAPI would drive the
// dependency, so the route and its published schema stay as they are.
#include "endpoints/health.hpp"

#include <exception>
#include <string>

#include "binding/module_globals.hpp"
#include "binding/names.hpp"
#include "bridge/async_function.hpp"
#include "core/cache_keys.hpp"
#include "core/health.hpp"
#include "io/transaction.hpp"

namespace kavu::tile_gate {

using bridge::Coro;

namespace {

py::str text(std::string_view s) { return py::str(std::string(s)); }

// A cancellation that a library's own time-out scope took for its own is
// lost (async_timeout before 3.11): the probe is cancelled again at this
// interval until it has finished, instead of waiting for its client's own
// socket time-out.
constexpr double RECANCEL_INTERVAL = 0.05;

// Cancels `probe` and waits until it has finished; a cancellation of the
// caller meanwhile propagates (the probe is cancelled already).
Coro cancel_and_wait(py::object probe) {
    py::set pending;
    pending.add(probe);
    while (!probe.attr("done")().cast<bool>()) {
        probe.attr("cancel")();
        py::object waited = co_await names::asyncio().attr("wait")(pending, py::arg("timeout") = RECANCEL_INTERVAL);
    }
    co_return py::none();
}

// The database probe: a session from get_db, the statement under the
// probe's bound (a hung connection is cut off as on any request), and the
// generator closed again in every case, as the dependency's clean-up.
Coro probe_database() {
    py::object sessions = names::get_db()();
    py::object session = co_await sessions.attr("__anext__")();
    std::exception_ptr failure;
    try {
        py::object one = co_await query_in_transaction(session, std::string(core::HEALTH_DATABASE_PROBE_SQL),
                                                       py::none(), core::HEALTH_PROBE_TIMEOUT, Take::ScalarOrNone);
    } catch (py::error_already_set&) {
        failure = std::current_exception();
    }
    py::object closed = co_await sessions.attr("aclose")();
    if (failure) std::rethrow_exception(failure);
    co_return py::none();
}

// Starts `make()` as a task; None when even starting it failed.
template <class Make>
py::object start_probe(Make make) {
    try {
        return names::asyncio().attr("ensure_future")(make());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

// True when the probe finished with a result; false when it could not start,
// failed, was cancelled or did not finish within the time-out.
bool probe_healthy(const py::object& probe) {
    if (probe.is_none() || !probe.attr("done")().cast<bool>() || probe.attr("cancelled")().cast<bool>()) return false;
    // Reading the exception also marks it as retrieved.
    return probe.attr("exception")().is_none();
}

// Runs both probes under one time-out; a probe still running then is
// cancelled and awaited.
Coro run_probes(py::object cache_probe, py::object database_probe) {
    py::set pending;
    for (const py::object& probe : {cache_probe, database_probe})
        if (!probe.is_none()) pending.add(probe);
    if (py::len(pending) == 0) co_return py::none();

    // asyncio.wait never raises what a probe raised: a CancelledError out
    // of it is this task's own.
    std::exception_ptr cancelled;
    try {
        py::object waited =
            co_await names::asyncio().attr("wait")(pending, py::arg("timeout") = core::HEALTH_PROBE_TIMEOUT);
    } catch (py::error_already_set&) {
        cancelled = std::current_exception();
    }
    for (const py::object& probe : {cache_probe, database_probe}) {
        if (probe.is_none() || (!cancelled && probe.attr("done")().cast<bool>())) continue;
        py::object stopped = co_await cancel_and_wait(probe);
    }
    if (cancelled) std::rethrow_exception(cancelled);
    co_return py::none();
}

py::str state_text(bool healthy) { return text(healthy ? core::HEALTHY : core::UNHEALTHY); }

// Both probes, and the body of the answer: "status" as `status_of` gives it
// from the probes' outcomes (cache, database).
template <class Status>
Coro probed_answer(Status status_of) {
    py::object cache_probe = start_probe([] { return names::cache().attr("get")(text(core::HEALTH_CHECK_KEY)); });
    py::object database_probe = start_probe([] { return probe_database().release(); });
    py::object probed = co_await run_probes(cache_probe, database_probe);
    const bool cache_healthy = probe_healthy(cache_probe), database_healthy = probe_healthy(database_probe);
    const core::HealthAnswer answer = status_of(cache_healthy, database_healthy);
    py::dict body;
    body[text(core::HEALTH_KEY_STATUS)] = text(answer.status);
    body[text(core::HEALTH_KEY_CACHE_STATUS)] = state_text(cache_healthy);
    body[text(core::HEALTH_KEY_AVAILABLE_LAYERS)] = py::list(names::LAYER_CONFIG().attr("keys")());
    body[text(core::HEALTH_KEY_ZOOM_SUPPORT)] = text(core::ZOOM_SUPPORT_TEXT);
    body[text(core::HEALTH_KEY_DATABASE_STATUS)] = state_text(database_healthy);
    co_return names::JSONResponse()(body, py::arg("status_code") = answer.http_status);
}

Coro health_check() { return probed_answer(&core::health_answer); }

Coro readiness_check() { return probed_answer(&core::readiness_answer); }

}  // namespace

py::object publish_health_check(py::module_& m) {
    return bridge::publish_async(m, "health_check", core::HEALTH_CHECK_DOC.data(), &health_check, {});
}

py::object publish_readiness_check(py::module_& m) {
    return bridge::publish_async(m, "readiness_check", core::READINESS_CHECK_DOC.data(), &readiness_check, {});
}

}  // namespace kavu::tile_gate
