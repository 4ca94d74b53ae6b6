// The request steps every Yahoo call shares: the provider's rows of the outside-service layer
// (statuses, caps, the failure log), and the ticker as a URL path segment.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/http/client.hpp"
#include "kova/provider/provider_error.hpp"
#include "kova/provider/rest_endpoint.hpp"

namespace kova::provider::yfinance {

// Body caps, enforced while the body arrives (a longer body is an unreadable answer).
inline constexpr std::size_t kJsonBodyCap = 16u << 20;   // charts of a whole history fit well
inline constexpr std::size_t kPageBodyCap = 8u << 20;    // cookie and earnings pages
inline constexpr std::size_t kCrumbBodyCap = 64u << 10;  // a crumb is at most 200 bytes

// Status tables of the provider; 2xx are answers and every error is retryable.
// Keyless calls: 429 RateLimited, any other status Unavailable.
const StatusTable& plain_statuses();
// Calls with the session's cookie and crumb: also 401 Unauthorized (the pair was refused).
const StatusTable& session_statuses();
// Charts: a 404 names no instrument (InstrumentNotFound, not retryable).
const StatusTable& chart_statuses();
// Corporate actions: a 404 is an answer (no events).
const StatusTable& corporate_statuses();
// Downloads whose every failure is the same: any status but 2xx Unavailable.
const StatusTable& download_statuses();
// The cookie page: every status is an answer; only its Set-Cookie headers count.
const StatusTable& cookie_page_statuses();

// The layer's settings: yFinance, the JSON cap, Cancelled and transport failures retryable, an
// unreadable answer MalformedResponse (retryable), transport failures logged under
// `log_target` as "event=request_failed url=<scheme://host/path> error=<text>".
std::shared_ptr<const RestEndpointOptions> yahoo_endpoint_options(const StatusTable& statuses,
                                                                  std::string log_target = "kova.yfinance");
// An endpoint of the plain statuses over the client (cheap: the settings are shared).
RestEndpoint plain_endpoint(const http::Client& client);

// Sends through the endpoint (the request's max_body_bytes is its cap) under `statuses` when
// given: the answer, or the endpoint's ProviderError. `log_failure` false keeps best-effort
// requests quiet.
async::Task<ProviderResult<http::Response>> send_request(const RestEndpoint& endpoint, http::Request request,
                                                         async::CancellationToken token, bool log_failure = true,
                                                         const StatusTable* statuses = nullptr);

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
