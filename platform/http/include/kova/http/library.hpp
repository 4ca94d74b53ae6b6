// The HTTP library (libcurl) is opened at a client's first request, not at start-up. A feature
// whose requests begin with the application may open it with the rest of its start instead.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "kova/http/error.hpp"

namespace kova::http {

// Opens the library now (thread-safe, once for the process); the failure is the one every
// request would answer: a Build error marked library_unopened, whose detail is
// "the HTTP library could not be opened: " and the loader's reason.
std::expected<void, Error> open_library();

// That sentence once an opening was tried and failed; none before any was tried, or when the
// library is open. Never opens it: for a road whose answers name no request's error.
std::optional<std::string> library_failure();

}  // namespace kova::http
