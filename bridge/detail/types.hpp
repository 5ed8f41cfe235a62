// Internal to the bridge: the `kavu.async_generator` type behind AsyncGen
// (bridge/coroutine.hpp declares AsyncGen itself for module code).
#pragma once

namespace kavu::bridge::internal {

// Readies kavu.async_generator and its step type; called by install().
void install_async_generator_types();

}  // namespace kavu::bridge::internal
