#include "routes.hpp"

#include "health.hpp"
#include "invalidation.hpp"

namespace kavu::tile_gate {

// Each decorator hands the function back unchanged; it stays bound on the
// module under its own name.

void register_invalidate_cache_endpoint(py::module_& m) {
    py::object fn = publish_invalidate_cache_endpoint(m);
    m.attr("tileGate").attr("post")("/cache/invalidate/{layer_name}")(fn);
}

void register_health_check(py::module_& m) {
    py::object fn = publish_health_check(m);
    m.attr("tileGate").attr("get")("/health/")(fn);
}

void register_routes(py::module_& m) {
    register_invalidate_cache_endpoint(m);
    register_health_check(m);
}

}  // namespace kavu::tile_gate
