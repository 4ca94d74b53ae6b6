// The HTTP library (libcurl) is opened at a client's first request, not at start-up. A feature
// whose requests begin with the application may open it with the rest of its start instead.
#pragma once

#include <expected>

#include "kova/http/error.hpp"

namespace kova::http {

// Opens the library now (thread-safe, once for the process); the failure, the loader's reason
// as a Build error, is the one every request would answer.
std::expected<void, Error> open_library();

}  // namespace kova::http
