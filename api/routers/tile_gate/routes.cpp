#include "routes.hpp"

#include <string>

#include "core/health.hpp"

#include "binding/http.hpp"
#include "binding/openapi_docs.hpp"
#include "endpoints/bbox_endpoint.hpp"
#include "endpoints/discovery.hpp"
#include "endpoints/health.hpp"
#include "endpoints/invalidation.hpp"
#include "endpoints/tile_endpoint.hpp"
#include "endpoints/tilejson.hpp"

namespace kavu::tile_gate {

// Each decorator hands the function back unchanged; it stays bound on the
// module under its own name.

void register_invalidate_cache_endpoint(py::module_& m) {
    py::object fn = publish_invalidate_cache_endpoint(m);
    py::list guards;
    guards.append(m.attr("Depends")(publish_admin_token_check(m)));
    m.attr("tileGate")
        .attr("post")("/cache/invalidate/{layer_name}", py::arg("dependencies") = guards,
                      py::arg("responses") = openapi_responses(core::INVALIDATION_ANSWERS),
                      py::arg("openapi_extra") = operation_extra(core::INVALIDATION_PARAMETERS))(fn);
}

void register_health_check(py::module_& m) {
    py::object fn = publish_health_check(m);
    m.attr("tileGate").attr("get")("/health/", py::arg("responses") = openapi_responses(core::HEALTH_ANSWERS))(fn);
}

namespace {

// GET and HEAD (a balancer's check may use either); the HEAD stays out of
// the API documentation, as the tile routes' do.
void register_readiness_check(py::module_& m) {
    py::object fn = publish_readiness_check(m);
    const std::string path(core::READINESS_PATH);
    py::object router = m.attr("tileGate");
    router.attr("get")(path, py::arg("responses") = openapi_responses(core::READINESS_ANSWERS))(fn);
    py::list methods;
    methods.append("HEAD");
    router.attr("add_api_route")(path, fn, py::arg("methods") = methods, py::arg("include_in_schema") = false);
}

// HEAD on a tile route: the GET handler answers and the server sends its
// status and headers without the body, as it does for the framework's own
// GET routes. Kept out of the API documentation, which lists the GET.
void register_head(py::module_& m, const char* path, const char* handler) {
    py::list methods;
    methods.append("HEAD");
    py::object router = m.attr("tileGate");
    router.attr("add_api_route")(path, m.attr(handler), py::arg("methods") = methods,
                                 py::arg("response_class") = m.attr("Response"), py::arg("include_in_schema") = false);
}

}  // namespace

// The framework tries routes in registration order and takes the first full
// match: the fixed paths /layers/ and /health/ come before /{layer_name}/.
// The additions come after the seven routes of the service, so none of them
// takes a request that one of those matches -- but for /ready/, which has to
// come before /{layer_name}/ too: "ready" names no layer of the catalogue
// (a layer of that name would have its centroid route shadowed, as "health"
// and "layers" would).
void register_routes(py::module_& m) {
    register_tile_xyz(m);                   // GET  /{layer_name}/{z}/{x}/{y}.pbf
    register_layer_zoom_info(m);            // GET  /{layer_name}/zoom-info/
    register_tile_bbox(m);                  // GET  /{layer_name}/bbox/
    register_available_layers(m);           // GET  /layers/
    register_invalidate_cache_endpoint(m);  // POST /cache/invalidate/{layer_name}
    register_health_check(m);               // GET  /health/
    register_readiness_check(m);            // GET, HEAD /ready/
    register_central_tile_info(m);          // GET  /{layer_name}/

    register_head(m, TILE_XYZ_PATH, "get_tile_xyz");    // HEAD /{layer_name}/{z}/{x}/{y}.pbf
    register_head(m, TILE_BBOX_PATH, "get_tile_bbox");  // HEAD /{layer_name}/bbox/
    register_layer_tilejson(m);                         // GET  /{layer_name}/tilejson.json, metadata.json
}

}  // namespace kavu::tile_gate
