// The REST exchange over the outside-service layer, the probe, the row envelope and the
// catalogue cache with its single-flight load.
#include "kova/provider/lse/client.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_set>

#include "kova/async/clock.hpp"
#include "kova/async/task.hpp"
#include "kova/json/parse.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/http_clients.hpp"
#include "kova/provider/lse/realtime/stream_catalogue.hpp"

namespace kova::provider::lse {

namespace {

// Sends the vendor's REST requests and keeps one catalogue snapshot that callers share. A
// catalogue request uses the cached snapshot while it is fresh; otherwise it joins a single load
// that reads the REST catalogue, adds instruments from the stream catalogue and stores the result.
// The cache is the only state changed after construction that the code here guards with its mutex,
// and that mutex is never held across a co_await. Errors reach callers as ProviderError values
// with a flag that says whether trying again makes sense.
constexpr ProviderId kClientProviderId = ProviderId::LondonStrategicEdge;

ProviderError error(ProviderErrorKind kind, bool retryable) {
  return ProviderError{retryable, kClientProviderId, kind};
}
ProviderError cancelled() { return error(ProviderErrorKind::Cancelled, true); }

// Only status 429, too many requests, is listed for a retry. The endpoint and rate_limit_pause
// both take the rule from here, so their waits cannot drift apart.
RetryRule rate_limit_rule() {
  return RetryRule{kMaxAttempts, {429}, kRateLimitStep, kRetryWaitMin, kRetryWaitMax, true};
}

}  // namespace

std::chrono::milliseconds rate_limit_pause(std::optional<std::string_view> retry_after, std::size_t attempt) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(retry_pause(rate_limit_rule(), retry_after, attempt));
}

// Finds the row array in an answer that may be wrapped, even several levels deep, as in {"data":
// {"items": [...]}}. Keys are tried in the listed order, and an empty result moves on to the next:
// {"rows": [], "data": [1]} gives [1]. Anything without rows gives an empty list. The value is
// consumed, since its members are moved out.
std::vector<json::Value> unwrap_row_envelope(json::Value value) {
  if (value.is_array()) return std::move(value.as_array());
  if (!value.is_object()) return {};
  auto& object = value.as_object();
  for (std::string_view key : {"rows", "data", "results", "items", "contracts", "bars"}) {
    auto* member = object.find(key);
    if (!member) continue;
    auto rows = unwrap_row_envelope(std::move(*member));
    if (!rows.empty()) return rows;
  }
  return {};
}

// Refuses control characters except tab, because the key is sent as a header value, where a line
// break cannot stand. An empty key passes; load_catalog then leaves out the stream.
bool valid_key(std::string_view key) noexcept {
  return std::none_of(key.begin(), key.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20, so the
    // comparison is made on unsigned values.
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != 0x09) || b == 0x7f;
  });
}

RestEndpointOptions lse_endpoint_options(std::string_view api_key, std::string_view rest_base) {
  RestEndpointOptions o;
  o.provider = kClientProviderId;
  o.body_cap = kMaxBodyBytes;
  o.statuses = StatusTable::standard();  // 400/404, 401/403, 429, the rest: exactly the vendor's table
  o.failures.cancelled = {ProviderErrorKind::Cancelled, true};
  o.failures.transport = {ProviderErrorKind::Unavailable, true};
  o.failures.unreadable_retryable = true;
  o.pacing = PacerOptions{kRequestSpacing, kMaxInFlight};
  o.retry = rate_limit_rule();
  o.secret_headers.add("x-api-key", std::string(api_key));
  // The same base that HttpTransport puts before its paths; create passes both from the one
  // option.
  o.secret_origin = std::string(rest_base);
  o.log = {"kova.lse", "request_failed", "path", FailureLog::Address::None};
  return o;
}

HttpTransport::HttpTransport(RestEndpoint endpoint, std::string rest_base)
    : endpoint_(std::move(endpoint)), rest_base_(std::move(rest_base)) {}

async::Task<ProviderResult<json::Value>> HttpTransport::get(std::string path, QueryPairs query,
                                                            async::CancellationToken token) {
  // Base and path are simply joined, so a path has to bring its own leading slash, as "/usage"
  // does. The path is not moved here because the log field below still needs it.
  auto request = http::Request::get(rest_base_ + path);
  request.query = std::move(query);
  RestCall call;
  call.log_fields = {{"path", path}};  // the call's path alone: no base, no query
  auto answer = co_await endpoint_.send(std::move(request), std::move(token), std::move(call));
  if (!answer) co_return std::unexpected(answer.error().error);
  auto parsed = json::parse(answer->body);
  // An answer that arrives but is not JSON is reported through the endpoint's own error for
  // unreadable bodies.
  if (!parsed) co_return std::unexpected(endpoint_.unreadable().error);
  co_return std::move(*parsed);
}

LseClient::LseClient(std::shared_ptr<LseTransport> transport, SharedKey key, LseClientOptions options)
    : transport_(std::move(transport)), key_(std::move(key)), options_(std::move(options)) {}

// Checks the key before building anything; a bad key is not retryable, a client that cannot be
// built is. The key ends up in two places: in the endpoint's header for REST and in key_ for the
// stream catalogue.
ProviderResult<std::shared_ptr<LseClient>> LseClient::create(std::string_view api_key, LseClientOptions options) {
  if (!valid_key(api_key)) return std::unexpected(error(ProviderErrorKind::InvalidRequest, false));
  clients::ClientEnvironment env;
  env.ca_pem = options.ca_pem;
  auto http = clients::build_client(clients::lse(), env);
  if (!http) return std::unexpected(error(ProviderErrorKind::Unavailable, true));
  auto key = std::make_shared<const secret_store::SecretBytes>(secret_store::SecretBytes::copy_of(api_key));
  RestEndpoint endpoint(std::move(*http), lse_endpoint_options(api_key, options.endpoints.rest_base));
  auto transport = std::make_shared<HttpTransport>(std::move(endpoint), options.endpoints.rest_base);
  // The options are moved last, because the lines above still read the base address from them.
  return std::make_shared<LseClient>(std::move(transport), std::move(key), std::move(options));
}

// Uses the given transport as it is, without the valid_key check or the HTTP client setup that
// create does.
std::shared_ptr<LseClient> LseClient::with_transport(std::shared_ptr<LseTransport> transport, std::string_view api_key,
                                                     LseClientOptions options) {
  auto key = std::make_shared<const secret_store::SecretBytes>(secret_store::SecretBytes::copy_of(api_key));
  return std::make_shared<LseClient>(std::move(transport), std::move(key), std::move(options));
}

async::Task<ProviderResult<json::Value>> LseClient::get(std::string path, QueryPairs query,
                                                        async::CancellationToken token) const {
  co_return co_await transport_->get(std::move(path), std::move(query), std::move(token));
}

// Succeeds when the request does and the transport returns a value; the content of the answer is
// ignored.
async::Task<ProviderResult<void>> LseClient::probe(async::CancellationToken token) const {
  auto answer = co_await get("/usage", {}, std::move(token));
  if (!answer) co_return std::unexpected(answer.error());
  co_return ProviderResult<void>{};
}

std::shared_ptr<const LseCatalog> LseClient::fresh_snapshot() const {
  std::lock_guard lock(cache_mutex_);
  if (!cache_) return nullptr;
  // The cast drops the fraction, so a snapshot counts as fresh until a full 900 seconds have
  // passed. An old one stays stored until the next load replaces it.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(async::now() - cache_->loaded_at);
  return age.count() <= 899 ? cache_->catalog : nullptr;
}

async::Task<ProviderResult<std::shared_ptr<const LseCatalog>>> LseClient::load_snapshot(async::CancellationToken token) {
  if (auto fresh = fresh_snapshot()) co_return fresh;
  // The captured shared pointer holds the client for as long as the load function exists.
  // shared_from_this needs the client to be owned by a shared_ptr, as both factory functions
  // ensure.
  auto load = [self = shared_from_this()](async::CancellationToken stop) { return self->load_catalog(std::move(stop)); };
  // All loads use the one key 0, so callers that arrive during a load share it. An empty result
  // from run is reported as a cancellation.
  auto loaded = co_await loads_.run(0, std::move(token), load);
  if (!loaded) co_return std::unexpected(cancelled());
  co_return std::move(*loaded);
}

async::Task<LseClient::CatalogLoad> LseClient::load_catalog(async::CancellationToken token) {
  // A load that ended just before this one started may have stored a fresh snapshot.
  if (auto fresh = fresh_snapshot()) co_return fresh;
  LseCatalog catalog;
  std::optional<ProviderError> rest_error;
  auto answer = co_await get("/catalog", {}, token);
  if (!answer) {
    // Cancellation ends the load at once. Other REST errors are remembered, and the stream may
    // still supply instruments.
    if (answer.error().kind == ProviderErrorKind::Cancelled) co_return std::unexpected(answer.error());
    rest_error = answer.error();
  } else {
    auto rows = read_catalog_rows(*answer);
    // An answer with unreadable rows fails the load, unlike a failed request, which goes on to the
    // stream.
    if (!rows) co_return std::unexpected(error(ProviderErrorKind::MalformedResponse, true));
    for (auto& row : *rows) {
      // The macro series must be read first, because the next line moves the row away.
      if (auto series = catalog_row_to_macro_series(row)) catalog.macro_series.push_back(std::move(*series));
      if (auto instrument = catalog_row_to_instrument(std::move(row))) catalog.instruments.push_back(std::move(*instrument));
    }
  }
  if (!key_->empty()) {
    realtime::StreamConnect connect;
    connect.url = options_.endpoints.stream_url;
    connect.ca_pem = options_.ca_pem;
    auto stream_rows = co_await realtime::fetch_stream_catalogue(key_->view(), std::move(connect), token);
    // A failed stream read is not an error; the instruments from REST then stand alone.
    if (stream_rows) {
      std::unordered_set<std::string> keys;
      // REST instruments enter the set first, so they win over stream rows with the same key. The
      // insert below also drops repeats within the stream rows.
      for (const auto& instrument : catalog.instruments) keys.insert(merge_key(instrument));
      for (const auto& row : *stream_rows) {
        auto instrument = stream_catalog_row_to_instrument(row);
        if (!instrument || !keys.insert(merge_key(*instrument)).second) continue;
        catalog.instruments.push_back(std::move(*instrument));
      }
    }
  }
  // A cancel during the stream read looks like a plain failure above, so it is checked here before
  // an incomplete catalogue could be stored.
  if (token.is_cancelled()) co_return std::unexpected(cancelled());
  // A catalogue without instruments is never cached, even if it has macro series, so the next call
  // loads again. The REST error is preferred as the reason when there is one.
  if (catalog.instruments.empty()) {
    co_return std::unexpected(rest_error.value_or(error(ProviderErrorKind::Unavailable, true)));
  }
  // The snapshot is built before the lock is taken and is const from then on, so readers can go on
  // using an old one while the cache is replaced.
  auto stored = std::make_shared<const LseCatalog>(std::move(catalog));
  {
    std::lock_guard lock(cache_mutex_);
    cache_ = Snapshot{stored, async::now()};
  }
  co_return stored;
}

async::Task<ProviderResult<LseCatalog>> LseClient::catalog(async::CancellationToken token) {
  auto snapshot = co_await load_snapshot(std::move(token));
  if (!snapshot) co_return std::unexpected(snapshot.error());
  // Copies the catalogue, so the caller may change its own without touching the shared snapshot.
  co_return **snapshot;
}

}  // namespace kova::provider::lse
