#include "routes.hpp"

#include "bbox_endpoint.hpp"
#include "discovery.hpp"
#include "http.hpp"
#include "health.hpp"
#include "invalidation.hpp"
#include "tile_endpoint.hpp"

namespace kavu::tile_gate {

// Each decorator hands the function back unchanged; it stays bound on the
// module under its own name.

void register_invalidate_cache_endpoint(py::module_& m) {
    py::object fn = publish_invalidate_cache_endpoint(m);
    py::list guards;
    guards.append(m.attr("Depends")(publish_admin_token_check(m)));
    m.attr("tileGate").attr("post")("/cache/invalidate/{layer_name}", py::arg("dependencies") = guards,
                                    py::arg("responses") = openapi_responses(tiles::INVALIDATION_ANSWERS))(fn);
}

void register_health_check(py::module_& m) {
    py::object fn = publish_health_check(m);
    m.attr("tileGate").attr("get")("/health/", py::arg("responses") = openapi_responses(tiles::HEALTH_ANSWERS))(fn);
}

// The framework tries routes in registration order and takes the first full
// match: the fixed paths /layers/ and /health/ come before /{layer_name}/.
void register_routes(py::module_& m) {
    register_tile_xyz(m);                   // GET  /{layer_name}/{z}/{x}/{y}.pbf
    register_layer_zoom_info(m);            // GET  /{layer_name}/zoom-info/
    register_tile_bbox(m);                  // GET  /{layer_name}/bbox/
    register_available_layers(m);           // GET  /layers/
    register_invalidate_cache_endpoint(m);  // POST /cache/invalidate/{layer_name}
    register_health_check(m);               // GET  /health/
    register_central_tile_info(m);          // GET  /{layer_name}/
}

}  // namespace kavu::tile_gate
