// The one place that readies every static type of the bridge, when a
// module starts (bridge::install, called by the module entry of
// module_init.hpp and by the test probe). Readying is idempotent: the types
// are shared by every module of the process.
#include "bridge/coroutine.hpp"
#include "bridge/detail/types.hpp"

namespace kavu::bridge {

void install(py::module_& module) {
    internal::ready_function_type();
    internal::ready_coroutine_type();
    internal::ready_async_generator_types();
    (void)module;
}

}  // namespace kavu::bridge
