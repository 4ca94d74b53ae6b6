// The one way a provider talks to its outside service. An endpoint puts together the HTTP
// client, the provider's id, the body cap, the status table with the provider's own rows, the
// pacer, the retry rule and the secret headers with the origin they belong to; send() applies
// all of them, maps every failure to a ProviderError and logs transport failures without a
// query string or a secret. A provider's own files hold its requests and readers only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/http/client.hpp"
#include "kova/provider/pacer.hpp"
#include "kova/provider/provider_error.hpp"

namespace kova::provider {

// What a status or a failure becomes.
struct ErrorRule {
  ProviderErrorKind kind = ProviderErrorKind::Unavailable;
  bool retryable = true;
  friend bool operator==(const ErrorRule&, const ErrorRule&) = default;
};

// Status to error. The common rows first; the provider's rows are added after them and win.
class StatusTable {
 public:
  // 2xx are answers; 400 and 404 InvalidRequest and 401 and 403 Unauthorized, not retryable;
  // 429 RateLimited and every other status Unavailable, retryable.
  static StatusTable standard();
  // The same rows with only server faults (5xx) worth trying again: every other error status,
  // 429 included, is not retryable.
  static StatusTable only_server_faults_retryable();

  StatusTable& map(int first, int last, ErrorRule rule);
  StatusTable& map(int status, ErrorRule rule) { return map(status, status, rule); }
  // Statuses handed to the caller as answers (a 404 that means "no such filing", a redirect
  // the client walks itself).
  StatusTable& answer(int first, int last);
  StatusTable& answer(int status) { return answer(status, status); }

  // None: the status is an answer.
  std::optional<ErrorRule> error_of(int status) const noexcept;

 private:
  struct Row {
    int first = 0;
    int last = 0;
    std::optional<ErrorRule> error;
  };
  std::vector<Row> rows_;  // the last matching row wins
};

// Pauses between attempts of a request answered with a status worth trying again.
struct RetryRule {
  std::size_t max_attempts = 1;     // the first attempt included
  std::vector<int> statuses{429};   // statuses tried again
  async::Duration step{};           // pause after attempt index i: step × (i + 1)
  async::Duration min_pause{};      // every pause clamped to [min_pause, max_pause]
  async::Duration max_pause = std::chrono::hours(1);
  bool retry_after = true;          // a Retry-After of plain seconds replaces the step
};

// The pause after attempt index `attempt` whose answer carried `retry_after`: the header's
// seconds when it is visible ASCII made of an optional "+" and decimal digits that fit 64
// bits, else the step times (attempt + 1); then clamped.
async::Duration retry_pause(const RetryRule& rule, std::optional<std::string_view> retry_after, std::size_t attempt);

// How each way of failing without a status is reported.
struct FailureRules {
  ErrorRule cancelled{ProviderErrorKind::Cancelled, true};
  ErrorRule transport{ProviderErrorKind::Unavailable, true};  // no answer
  // A redirect to another address that the client did not follow (a request with a key or a
  // body stays at its origin; https never goes down to http), or an answer that is a redirect
  // (http::is_redirect) whose status the table makes an error (a Status failure then): asking
  // again leads there again. Its ProviderError says `redirected`.
  ErrorRule redirected{ProviderErrorKind::Unavailable, false};
  // An answer that cannot be read: past the body cap, an encoding that cannot be undone, or
  // (through unreadable()) a body that is not the document asked for. The kind is always
  // MalformedResponse; the provider says whether it is worth trying again.
  bool unreadable_retryable = true;
  // A body cut off or stalled after the status and headers came in is an unreadable answer
  // (MalformedResponse, no failure record) rather than no answer. Whatever this says, an answer
  // whose status is an error in the table is that error, retried as its status is, even when
  // its body then breaks off.
  bool broken_body_unreadable = false;
};

// Where a transport failure is logged: "event=<event> [<address_key>=<address>] error=<text>"
// at warning level. The address is the request's without its query.
struct FailureLog {
  enum class Address : std::uint8_t {
    None,  // no address field
    Site,  // scheme://host/path: port, user, query and fragment dropped
    Url,   // the whole address without its query and fragment
  };
  std::string target;       // "kova.lse"
  std::string event;        // "request_failed"; empty: no record
  std::string address_key;  // "url"
  Address address = Address::None;
};

struct RestEndpointOptions {
  // The provider its errors name. A site that has no ProviderId (the earnings-call pages)
  // leaves it unset and reads `RestError::failure`; its ProviderError then names no one in
  // particular and is never shown.
  std::optional<ProviderId> provider;
  // Largest decoded answer body read; one byte more fails the request (MalformedResponse).
  std::size_t body_cap = 0;
  StatusTable statuses = StatusTable::standard();
  FailureRules failures;
  std::optional<PacerOptions> pacing;
  std::optional<RetryRule> retry;
  // Credentials added to requests for `secret_origin` only ("https://host:443", as
  // http::origin_of writes it), and kept from every other origin a redirect leads to.
  http::SecretHeaders secret_headers;
  std::string secret_origin;
  FailureLog log;
};

// A service whose refusals are final: the status table where only server faults are worth
// trying again, a transport failure worth trying again, a cancelled or unreadable request not.
RestEndpointOptions final_refusal_options(ProviderId provider, std::size_t body_cap);

// Why a send failed.
enum class RestFailure : std::uint8_t {
  Cancelled,   // the caller's token fired first
  Transport,   // no answer: connection, TLS, time limit, address, refused redirect
  TooLarge,    // the body crossed the cap
  Unreadable,  // the body could not be decoded, or the caller could not read it
  Status,      // the status table made the answer an error
};

struct RestError {
  ProviderError error;
  RestFailure failure = RestFailure::Transport;
  int status = 0;                        // for Status
  std::optional<http::ErrorKind> cause;  // the HTTP client's kind, when it failed
  std::string retry_after;               // the Retry-After of a Status failure, when sent
  std::string detail;                    // the HTTP client's words, query strings removed: for logs
  // A Transport failure that cut the answer's body: its status and headers had come in, so the
  // service did answer.
  bool in_body = false;
  // A Transport failure after the request had gone out: the service may have acted on it.
  bool sent = false;
  // A Transport failure of a redirect refused for the name or password its address carried.
  bool userinfo = false;
  // A Transport failure because the HTTP library could not be opened: "the HTTP library could
  // not be opened: " and the loader's reason, for a road to answer; empty otherwise.
  std::string unopened_library;

  // The service answered with a redirect to another address, not followed (error.redirected).
  bool redirected() const noexcept { return error.redirected; }
};

using RestResult = std::expected<http::Response, RestError>;

// Per-call choices beside the request.
struct RestCall {
  // This call's own cap instead of the endpoint's (a request's max_body_bytes counts the same).
  std::optional<std::size_t> body_cap;
  const StatusTable* statuses = nullptr;  // this call's table instead of the endpoint's
  bool quiet = false;                     // no failure record (best-effort requests)
  std::string log_event;                  // instead of the endpoint's event
  std::optional<FailureLog::Address> log_address;  // instead of the endpoint's address form
  // Instead of the endpoint's address field, in order, before "error".
  std::vector<std::pair<std::string, std::string>> log_fields;
};

class RestEndpoint {
 public:
  RestEndpoint(http::Client client, RestEndpointOptions options);
  // Settings shared by many endpoints (a table built once, clients made per call); cheap.
  RestEndpoint(http::Client client, std::shared_ptr<const RestEndpointOptions> options);
  // The settings as an endpoint keeps them (the secret origin reduced to an origin).
  static std::shared_ptr<const RestEndpointOptions> shared_options(RestEndpointOptions options);

  // Sends the request (a path is joined to the client's base URL) raced against the token:
  // paced, tried again under the retry rule, its status judged by the table. 2xx and the
  // statuses the table passes are answered; everything else is a RestError.
  async::Task<RestResult> send(http::Request request, async::CancellationToken token) const;
  // With per-call choices. Name the RestCall in a local before the co_await: GCC 12 destroys a
  // braced temporary that owns memory twice when it is an argument of an awaited call.
  async::Task<RestResult> send(http::Request request, async::CancellationToken token, RestCall call) const;

  // The error of this provider.
  ProviderError error(ProviderErrorKind kind, bool retryable) const noexcept {
    return ProviderError{retryable, provider().value_or(ProviderId{}), kind};
  }
  // An answer that the caller could not read (not JSON, not the records asked for).
  RestError unreadable() const noexcept;
  RestError cancelled() const noexcept;
  // A redirect the client did not follow (http::is_redirect): named as one under the provider's
  // rule and logged as the call's failures are. The endpoint answers so for a status its table
  // makes an error; a caller handed such an answer that it cannot use (a page read only for its
  // cookie) answers so too.
  RestError unfollowed_redirect(std::string_view url, int status, const RestCall& call) const;

  std::optional<ProviderId> provider() const noexcept;
  std::size_t body_cap() const noexcept;
  const http::Client& client() const noexcept;
  const RestEndpointOptions& options() const noexcept;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// "scheme://host/path" of an address: port, user, query and fragment dropped; "unknown" for an
// empty address or one without a host.
std::string loggable_site(std::string_view url);
// The address without its query, its fragment and its user info (url::without_userinfo).
std::string loggable_url(std::string_view url);

}  // namespace kova::provider
