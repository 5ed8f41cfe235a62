// kavu.tile_gate: Mapbox Vector Tiles of the cadastral layers, straight out
// of PostGIS, behind a Redis tile cache.
//
// The module initialisation below is the service's start-up, step by step;
// each step completes before the next and any exception aborts the import.
#include <pybind11/pybind11.h>

#include <string>

#include "binding/client_trust.hpp"
#include "binding/layer_config.hpp"
#include "binding/module_globals.hpp"
#include "binding/policy_binding.hpp"
#include "bridge/coroutine.hpp"
#include "bridge/module_init.hpp"
#include "bridge/tracing.hpp"
#include "core/cache_keys.hpp"
#include "core/catalogue.hpp"
#include "core/compression_settings.hpp"
#include "core/route_timeouts.hpp"
#include "endpoints/fast_lane.hpp"
#include "endpoints/invalidation.hpp"
#include "endpoints/raw_lane.hpp"
#include "endpoints/request_metrics.hpp"
#include "io/change_consumer.hpp"
#include "io/change_feed.hpp"
#include "io/rate_limit.hpp"
#include "io/redis_budget.hpp"
#include "io/redis_cache.hpp"
#include "io/transaction.hpp"
#include "routes.hpp"

namespace py = pybind11;
namespace tg = kavu::tile_gate;
namespace core = kavu::tile_gate::core;

namespace {

void bind_from(py::module_& m, const char* module_name, std::initializer_list<const char*> names) {
    py::module_ source = py::module_::import(module_name);
    for (const char* name : names) m.attr(name) = source.attr(name);
}

py::object env_setting(py::module_& m, const char* name, py::object fallback) {
    return m.attr("os").attr("environ").attr("get")(name, fallback);
}

// The routes' time-outs: each setting of the table that the environment
// names replaces its default, once, for the life of the process. A value
// float() cannot read fails the import with float()'s ValueError; zero, a
// negative, an infinite or a NaN one with ours, as a bound of no time or of
// forever is no bound.
void read_route_timeouts(py::module_& m) {
    py::object to_float = py::module_::import("builtins").attr("float");
    core::RouteTimeouts timeouts = core::default_route_timeouts();
    for (const core::TimeoutSetting& setting : core::TIMEOUT_SETTINGS) {
        const std::string name(setting.name);
        py::object text = env_setting(m, name.c_str(), py::none());
        if (text.is_none()) continue;
        const double seconds = to_float(text).cast<double>();
        if (!core::valid_timeout(seconds)) {
            // Raised as Python's own ValueError: a C++ exception here would
            // surface as the module entry's ImportError.
            const std::string message =
                name + " must be a positive number of seconds, not " + tg::to_str(py::repr(text));
            PyErr_SetString(PyExc_ValueError, message.c_str());
            throw py::error_already_set();
        }
        timeouts.*setting.field = seconds;
    }
    core::set_route_timeouts(timeouts);
}

// The compression of tile answers: each setting of the table that the
// environment names, a whole number within its bounds (int() reads it; its
// ValueError, or ours for a number out of bounds, fails the import).
void read_tile_compression(py::module_& m) {
    py::object to_int = py::module_::import("builtins").attr("int");
    core::TileCompression settings = core::default_tile_compression();
    for (const core::CompressionSetting& setting : core::COMPRESSION_SETTINGS) {
        const std::string name(setting.name);
        py::object text = env_setting(m, name.c_str(), py::none());
        if (text.is_none() || tg::to_str(text).find_first_not_of(" \t") == std::string::npos) continue;
        py::object number = to_int(text);
        const bool within = number >= py::int_(setting.least) && number <= py::int_(setting.most);
        if (!within) {
            const std::string message = name + " must be a whole number from " + std::to_string(setting.least) +
                                        " to " + std::to_string(setting.most) + ", not " + tg::to_str(py::repr(text));
            PyErr_SetString(PyExc_ValueError, message.c_str());
            throw py::error_already_set();
        }
        settings.*setting.field = number.cast<std::int64_t>();
    }
    core::set_tile_compression(settings);
}

void init_tile_gate(py::module_& m) {
    py::options options;
    options.disable_function_signatures();  // docstrings are the handlers' own texts
    m.doc() = "Cadastral vector tile service: XYZ and bounding-box Mapbox Vector Tiles from PostGIS.";
    tg::bind_module(m);

    // Imports, bound as module attributes.
    m.attr("aiocache") = py::module_::import("aiocache");
    m.attr("asyncio") = py::module_::import("asyncio");
    m.attr("os") = py::module_::import("os");
    m.attr("logging") = py::module_::import("logging");
    bind_from(m, "typing", {"Optional"});
    bind_from(m, "contextlib", {"asynccontextmanager"});
    bind_from(m, "fastapi", {"APIRouter", "Depends", "HTTPException", "Query", "Response", "status", "Request"});
    bind_from(m, "fastapi.responses", {"JSONResponse"});
    bind_from(m, "aiocache.serializers", {"NullSerializer"});
    bind_from(m, "sqlalchemy.ext.asyncio", {"AsyncSession"});
    bind_from(m, "sqlalchemy.sql", {"text"});
    bind_from(m, "sqlalchemy.exc", {"SQLAlchemyError"});
    bind_from(m, "database", {"get_db"});
    bind_from(m, "helpers.responses", {"api_response", "api_router_response"});
    bind_from(m, "helpers.utils", {"latlon_to_xyz", "xyz_to_bbox_web_mercator"});
    bind_from(m, "dotenv", {"load_dotenv"});

    // Settings file and root logging.
    m.attr("load_dotenv")();
    m.attr("logging").attr("basicConfig")(py::arg("level") = m.attr("logging").attr("INFO"));

    // Logger and router.
    m.attr("logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));
    py::list tags;
    tags.append("GIS Tiles");
    m.attr("tileGate") = m.attr("APIRouter")(py::arg("prefix") = "/gis", py::arg("tags") = tags);

    // Constants.
    m.attr("DEFAULT_CENTROID_ZOOM") = core::DEFAULT_CENTROID_ZOOM;
    m.attr("MAX_BBOX_AREA_WGS84") = core::MAX_BBOX_AREA_WGS84;
    m.attr("MAX_FEATURES_GLOBAL") = core::MAX_FEATURES_GLOBAL;
    m.attr("CACHE_TTL_SHORT") = core::CACHE_TTL_SHORT;
    m.attr("CACHE_TTL_LONG") = core::CACHE_TTL_LONG;
    m.attr("COMPOSITE_SHARES") = tg::composite_shares_dict();

    // Redis settings from the environment (a non-numeric port or db
    // number fails the import with int()'s ValueError).
    py::object to_int = py::module_::import("builtins").attr("int");
    m.attr("redis_host") = env_setting(m, "REDIS_HOST", py::str("localhost"));
    m.attr("redis_port") = to_int(env_setting(m, "REDIS_PORT", py::str("6379")));
    m.attr("redis_db") = to_int(env_setting(m, "REDIS_DB", py::str("0")));
    m.attr("redis_password") = env_setting(m, "REDIS_PASSWORD", py::none());
    m.attr("redis_username") = env_setting(m, "REDIS_USERNAME", py::none());

    // The routes' time-outs, before any function that reads them is made.
    read_route_timeouts(m);
    // The bulk clients the rate limit does not count.
    tg::read_trusted_clients(m);
    read_tile_compression(m);

    // The Redis client: replies stay bytes; no connection until the
    // first command.
    m.attr("aioredis") = py::module_::import("redis.asyncio");
    m.attr("redis_client") =
        m.attr("aioredis")
            .attr("Redis")(py::arg("host") = m.attr("redis_host"), py::arg("port") = m.attr("redis_port"),
                           py::arg("db") = m.attr("redis_db"), py::arg("password") = m.attr("redis_password"),
                           py::arg("username") = m.attr("redis_username"), py::arg("decode_responses") = false,
                           py::arg("socket_connect_timeout") = 5, py::arg("socket_timeout") = 5);
    // One attempt per command, as the cache and rate-limit contracts say
    // (redis-py 6 retries three times with backoff by default, which held a
    // request for seconds with Redis down). Every round trip of a request is
    // bounded by its route anyway; a stale pooled connection is replaced by
    // the pool when it is checked out.
    py::object no_backoff = py::module_::import("redis.backoff").attr("NoBackoff")();
    m.attr("redis_client").attr("set_retry")(py::module_::import("redis.asyncio.retry").attr("Retry")(no_backoff, 0));

    // The tile cache.
    py::object cache_class = tg::define_binary_redis_cache(m);
    m.attr("cache") = cache_class(m.attr("redis_client"), py::arg("namespace") = std::string(core::CACHE_NAMESPACE));

    // Start-up lines (never the user name or password).
    py::object print = py::module_::import("builtins").attr("print");
    print("\u2713 Binary Redis cache initialized (no UTF-8 decoding)");
    print("  - Namespace: " + std::string(core::CACHE_NAMESPACE));
    print("  - Redis: " + tg::to_str(m.attr("redis_host")) + ":" + tg::to_str(m.attr("redis_port")) + "/" +
          tg::to_str(m.attr("redis_db")));
    print("  - decode_responses: False (handles binary data)");

    // Invalidation tasks and their schedulers.
    tg::define_invalidation(m);

    // The layer catalogue: the core's table is its default content; from
    // here on the dict is the catalogue of record.
    m.attr("LAYER_CONFIG") = tg::make_layer_config();

    // Shared functions, in this order.
    tg::define_policy_functions(m);
    tg::define_db_transaction(m);
    tg::define_guarded_cache(m);
    tg::define_tile_arithmetic(m);

    // Handlers, registered on tileGate in the order of the route table.
    tg::prepare_rate_limit();
    tg::register_routes(m);

    // The opt-in ASGI wrapper for cache hits.
    tg::define_fast_lane(m);
    tg::define_raw_lane(m);

    // Request metrics and their exposition; trace spans of the steps.
    tg::define_request_metrics(m);
    kavu::bridge::configure_tracing("kavu.tile_gate");

    // The reset of the worker's Redis breaker.
    tg::define_redis_breaker(m);

    // The change feed: its installer and its consumer.
    tg::define_change_feed(m);
    tg::define_change_consumer(m);
}

}  // namespace

// The start-up's own exception (e.g. int()'s ValueError for a non-numeric
// REDIS_PORT) leaves the import unchanged: see bridge/module_init.hpp.
KAVU_EXTENSION_MODULE(tile_gate, init_tile_gate)
