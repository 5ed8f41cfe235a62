// The health check. The probe is one cache read run as its own task, so that
// two things stay apart that a single `await` cannot tell apart: the probe
// failing (an error, a time-out, even a cancellation of the probe's own
// read), which makes the cache "unhealthy", and the cancellation of this
// handler's task, which must propagate. Either way no read outlives the
// handler.
#include "health.hpp"

#include <exception>
#include <string>

#include "bridge/async_function.hpp"
#include "core/cache_keys.hpp"
#include "core/health.hpp"
#include "module_globals.hpp"

namespace kavu::tile_gate {

using bridge::Coro;

namespace {

py::str text(std::string_view s) { return py::str(std::string(s)); }

// Cancels `probe` and waits until it has finished; a cancellation of the
// caller meanwhile propagates (the probe is cancelled already).
Coro cancel_and_wait(py::object probe) {
    probe.attr("cancel")();
    py::set pending;
    pending.add(probe);
    py::object waited = co_await global("asyncio").attr("wait")(pending);
    co_return py::none();
}

// True when the probe finished with a result; false when it failed, was
// cancelled or did not finish within the time-out.
Coro probe_cache() {
    py::object asyncio = global("asyncio");
    py::object probe;
    try {
        py::object read = global("cache").attr("get")(text(tiles::HEALTH_CHECK_KEY));
        probe = asyncio.attr("ensure_future")(read);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        co_return false;
    }

    // asyncio.wait never raises what the probe raised: a CancelledError out
    // of it is this task's own.
    std::exception_ptr cancelled;
    try {
        py::set pending;
        pending.add(probe);
        py::object waited = co_await asyncio.attr("wait")(pending, py::arg("timeout") = tiles::HEALTH_PROBE_TIMEOUT);
    } catch (py::error_already_set&) {
        cancelled = std::current_exception();
    }
    if (cancelled) {
        py::object stopped = co_await cancel_and_wait(probe);
        std::rethrow_exception(cancelled);
    }

    if (!probe.attr("done")().cast<bool>()) {
        py::object stopped = co_await cancel_and_wait(probe);
        co_return false;
    }
    if (probe.attr("cancelled")().cast<bool>()) co_return false;
    // Reading the exception also marks it as retrieved.
    py::object error = probe.attr("exception")();
    co_return error.is_none();
}

Coro health_check() {
    py::object healthy = co_await probe_cache();
    py::dict body;
    body[text(tiles::HEALTH_KEY_STATUS)] = text(tiles::HEALTHY);
    body[text(tiles::HEALTH_KEY_CACHE_STATUS)] = text(healthy.cast<bool>() ? tiles::HEALTHY : tiles::UNHEALTHY);
    body[text(tiles::HEALTH_KEY_AVAILABLE_LAYERS)] = py::list(global("LAYER_CONFIG").attr("keys")());
    body[text(tiles::HEALTH_KEY_ZOOM_SUPPORT)] = text(tiles::ZOOM_SUPPORT_TEXT);
    co_return global("JSONResponse")(body);
}

}  // namespace

py::object publish_health_check(py::module_& m) {
    return bridge::publish_async(m, "health_check", tiles::HEALTH_CHECK_DOC.data(), &health_check, {});
}

}  // namespace kavu::tile_gate
