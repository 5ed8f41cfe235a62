// Coroutine functions FastAPI can introspect: see bridge/function.hpp, which
// publishes plain, coroutine and async generator functions alike.
#pragma once

#include "bridge/function.hpp"
