// The complete task type, for sources that define, call or co_await coroutines. Headers
// that only name Task<T> include kova/async/fwd.hpp instead, which keeps Asio out.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "kova/async/fwd.hpp"
