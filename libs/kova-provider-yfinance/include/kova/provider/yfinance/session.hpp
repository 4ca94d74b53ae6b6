// The cookie-and-crumb session that several Yahoo endpoints ask for, and the request pieces
// the whole provider shares: the plain client, the status mapping and the failure log.
//
// One cookie-and-crumb flow serves every Yahoo client: the quote summary, the screeners, the
// earnings calendar, the option chains (which keep their own ticket) and the earnings page
// (which needs the cookie alone). A session reuses its pair for 1,200 seconds, refreshes it
// in one load that every concurrent caller shares, and drops it after a 401.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/http/client.hpp"
#include "kova/provider/http_clients.hpp"
#include "kova/provider/provider_error.hpp"
#include "kova/provider/rest_endpoint.hpp"
#include "kova/provider/yfinance/endpoints.hpp"

namespace kova::provider::yfinance {

inline constexpr std::chrono::seconds kSessionLifetime{1200};
inline constexpr std::size_t kMaxCookiePairBytes = 2048;
inline constexpr std::size_t kMaxCrumbBytes = 200;

// The error every Yahoo operation returns, retryable unless said otherwise.
constexpr ProviderError yahoo_error(ProviderErrorKind kind, bool retryable = true) {
  return ProviderError{retryable, ProviderId::YFinance, kind};
}

// One fetched pair; callers get copies.
struct SessionCredentials {
  std::string cookie;  // "name=value", the Cookie header's value
  std::string crumb;   // the "crumb" query value
  async::Instant fetched_at{};
};

// 2xx passes; 401 Unauthorized, 429 RateLimited, anything else Unavailable.
ProviderResult<void> classify_status(int status);

// The first Set-Cookie value made of tab and visible ASCII whose part before ";", trimmed, is
// 1 to 2,048 bytes without control characters; none when no value passes. A bare token
// without "=" is a pair like any other and is sent back as it came.
std::optional<std::string> first_cookie_pair(const http::Response& response);
// The same with another size limit of the pair, and optionally only pairs holding "=" (the
// option chain session takes 4,096 bytes of name=value).
std::optional<std::string> first_cookie_pair(const http::Response& response, std::size_t max_pair_bytes,
                                             bool needs_equals = false);

// The crumb from the crumb answer's body: trimmed, 1 to 200 bytes, no control character.
std::optional<std::string> crumb_from_body(std::string_view body);

// Logs "event=request_failed url=<scheme://host/path> error=<text>" (warn, kova.yfinance)
// and answers Unavailable. The address never carries the query, so no crumb is logged.
ProviderError log_request_failed(std::string_view url, const http::Error& error);
// "scheme://host/path" of a URL: port, user, query and fragment dropped; "unknown" for an
// empty URL or a missing host.
std::string loggable_address(std::string_view url);

// The provider's plain client ("kova-zirurur/0.1", 5 s connect, 12 s overall).
ProviderResult<http::Client> zirurur_http_client(const clients::ClientEnvironment& env = {});

// How one client fetches its pair.
struct SessionFlow {
  std::string cookie_page;  // its address
  std::string crumb_url;    // the query host's "/v1/test/getcrumb"
  std::size_t max_cookie_bytes = kMaxCookiePairBytes;
  bool cookie_needs_equals = false;             // pass over a Set-Cookie pair without "="
  const StatusTable* crumb_statuses = nullptr;  // the endpoint's own table unless given
  std::string cookie_log_event;                 // the endpoint's failure event unless given
  std::string crumb_log_event;
  std::optional<FailureLog::Address> log_address;  // the endpoint's address form unless given
};

// The flow of the session of these endpoints: the cookie host's page and the crumb of the
// second query host, the session's status table.
SessionFlow session_flow(const YahooEndpoints& endpoints);

// The cookie step: GET the cookie page (its status does not matter) and pick its first usable
// Set-Cookie pair; MalformedResponse when there is none.
async::Task<ProviderResult<std::string>> fetch_session_cookie(const RestEndpoint& endpoint, std::string cookie_page,
                                                              std::size_t max_cookie_bytes,
                                                              async::CancellationToken token, RestCall call,
                                                              bool needs_equals = false);
// The cookie step, then the crumb asked for with that cookie; the pair stamped with now.
async::Task<ProviderResult<SessionCredentials>> fetch_session_pair(const RestEndpoint& endpoint, SessionFlow flow,
                                                                   async::CancellationToken token);

// A web client holding one session. Copies share the client and the stored session.
class YahooSession {
 public:
  YahooSession(http::Client client, YahooEndpoints endpoints);
  // The browser-agent client of `profile`; a client that cannot be built gives Unavailable.
  static ProviderResult<YahooSession> create(const clients::ClientProfile& profile, YahooEndpoints endpoints,
                                             const clients::ClientEnvironment& env = {});

  const http::Client& client() const noexcept;
  // The session's calls go out on this (the session's status table: 401 is Unauthorized).
  const RestEndpoint& endpoint() const noexcept;
  const YahooEndpoints& endpoints() const noexcept;

  // The stored pair while younger than 1,200 s, else a new pair fetched (cookie page, then
  // crumb) and stored. One load fetches for every concurrent caller; a caller that gives up
  // leaves it to the others. A failure leaves the stored pair as it was.
  async::Task<ProviderResult<SessionCredentials>> credentials(async::CancellationToken token) const;
  // Forgets the stored pair, so that the next call fetches anew.
  void invalidate() const;
  // The stored pair without fetching (tests and diagnostics).
  std::optional<SessionCredentials> stored() const;

  // Runs request(credentials); when the request answers Unauthorized, forgets the pair,
  // fetches another and runs once more, whose outcome is final. A pair that cannot be fetched
  // (a refused crumb included) fails the call at once: a refused crumb would only be refused
  // again.
  template <class T, class F>
  async::Task<ProviderResult<T>> run_with_refresh(async::CancellationToken token, F request) const {
    co_return co_await run_refreshing<T>(std::move(token), std::move(request), false);
  }
  // The same, but a pair fetch answered Unauthorized is also retried once with a new pair (the
  // quote summary's rule).
  template <class T, class F>
  async::Task<ProviderResult<T>> run_with_session_refresh(async::CancellationToken token, F request) const {
    co_return co_await run_refreshing<T>(std::move(token), std::move(request), true);
  }

  struct State;

 private:
  template <class T, class F>
  async::Task<ProviderResult<T>> run_refreshing(async::CancellationToken token, F request,
                                                bool retry_refused_pair) const {
    for (int attempt = 0;; ++attempt) {
      auto creds = co_await credentials(token);
      if (!creds && !retry_refused_pair) co_return std::unexpected(creds.error());
      ProviderResult<T> result = std::unexpected(creds ? ProviderError{} : creds.error());
      if (creds) result = co_await request(std::move(*creds));
      if (result || result.error().kind != ProviderErrorKind::Unauthorized || attempt == 1) co_return result;
      invalidate();
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace kova::provider::yfinance
