// Internal to the bridge: its static Python types, each readied by install()
// (install.cpp) at module start-up and by nothing else. Each definition
// stays beside the type's slots, in the file that implements the type.
#pragma once

namespace kavu::bridge::internal {

// kavu.coroutine (coroutine.cpp)
void ready_coroutine_type();

// kavu.async_generator and its step type (async_generator.cpp)
void ready_async_generator_types();

// kavu.function, the type of every published function (function.cpp)
void ready_function_type();

}  // namespace kavu::bridge::internal
