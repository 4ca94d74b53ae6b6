// Error texts made safe for logs: a transport error's words may quote the address it failed
// on, and an address's query can carry a crumb or a token.
#pragma once

#include <string>
#include <string_view>

#include "kova/http/error.hpp"

namespace kova::provider {

// The text with every URL query ("?" up to the next blank or quote) removed.
std::string strip_url_queries(std::string_view text);
// The error's text and its cause, joined by ": ", queries removed.
std::string loggable_error_text(const http::Error& error);

}  // namespace kova::provider
