// The request steps every Yahoo call shares: send raced against the caller's token with the
// failures mapped once, and the ticker as a URL path segment.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/http/client.hpp"
#include "kova/provider/provider_error.hpp"

namespace kova::provider::yfinance {

// Body caps, enforced while the body arrives (a longer body is an unreadable answer).
inline constexpr std::size_t kJsonBodyCap = 16u << 20;   // charts of a whole history fit well
inline constexpr std::size_t kPageBodyCap = 8u << 20;    // cookie and earnings pages
inline constexpr std::size_t kCrumbBodyCap = 64u << 10;  // a crumb is at most 200 bytes

// Sends the request on the client while watching the token. The token first: Cancelled. A
// body past its cap or in an encoding that cannot be undone: MalformedResponse. Any other
// transport failure is logged (log_request_failed) and gives Unavailable. Every status is
// answered; the caller maps it. `log_failure` false keeps best-effort requests quiet.
async::Task<ProviderResult<http::Response>> send_request(const http::Client& client, http::Request request,
                                                         async::CancellationToken token, bool log_failure = true);

// A ticker as one path segment: 1 to 64 bytes of visible ASCII, not "." or "..", then
// percent-encoded except for the unreserved characters; anything else is InvalidRequest.
ProviderResult<std::string> ticker_path_segment(std::string_view ticker);

// ASCII upper-case of the text with surrounding Unicode white space removed.
std::string trim_upper(std::string_view text);
// A ticker of an answer row: trimmed, upper-cased, then 1 to 40 ASCII letters, digits and
// "-", ".", "/", ":", "_"; none otherwise.
std::optional<std::string> normalize_provider_symbol(std::string_view symbol);
// Surrounding Unicode white space removed.
std::string_view trim_space(std::string_view text);
// True for U+0000 to U+001F and U+007F to U+009F anywhere in the (UTF-8) text.
bool has_control_character(std::string_view text);

}  // namespace kova::provider::yfinance
