// Which multiply-add rule this process's numpy follows for dot products,
// probed once at import so the plan arithmetic reproduces numpy's bit for bit.
#include "plots.hpp"

namespace kavu::plots {

namespace {

plan::VectorMath probed_vector_math{};

}  // namespace

void probe_vector_math() {
    // The dot product of [x, x] and [x, -x]: 0 when both products are rounded,
    // -/+ 2**-54 when the BLAS fuses one of the multiply-adds.
    py::object np = py::module_::import("numpy");
    const double x = plan::dot_rule_probe_x();
    py::object a = np.attr("array")(py::make_tuple(x, x));
    py::object b = np.attr("array")(py::make_tuple(x, -x));
    const double probe = as_double(np.attr("dot")(a, b));
    probed_vector_math.rule = plan::dot_rule_from_probe(probe);
}

const plan::VectorMath& vector_math() { return probed_vector_math; }

}  // namespace kavu::plots
