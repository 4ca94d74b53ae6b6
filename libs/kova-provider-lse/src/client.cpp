// The REST exchange (lock, spacing, 429 retries, status table), the probe, the row envelope
// and the catalogue cache with its single load.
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

constexpr ProviderId kClientProviderId = ProviderId::LondonStrategicEdge;

ProviderError error(ProviderErrorKind kind, bool retryable) {
  return ProviderError{retryable, kClientProviderId, kind};
}
ProviderError cancelled() { return error(ProviderErrorKind::Cancelled, true); }

std::optional<std::uint64_t> retry_after_seconds(std::string_view value) {
  if (!std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x21 && c <= 0x7e; })) return std::nullopt;
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t seconds = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return seconds;
}

void log_skipped_rows(std::string_view path, const std::vector<std::size_t>& skipped) {
  if (skipped.empty() || !log::enabled(log::Level::Warn)) return;
  log::warn("kova.lse", "rows_skipped", {{"path", path}, {"count", skipped.size()}, {"first_index", skipped.front()}});
}

}  // namespace

std::chrono::milliseconds rate_limit_pause(std::optional<std::string_view> retry_after, std::size_t attempt) {
  std::chrono::milliseconds pause = kRateLimitStep * static_cast<int>(attempt + 1);
  if (retry_after) {
    if (auto seconds = retry_after_seconds(*retry_after)) {
      // Anything beyond the cap is the cap; no overflow on the way.
      pause = *seconds >= 5 ? kRetryWaitMax : std::chrono::milliseconds(*seconds * 1000);
    }
  }
  return std::clamp(pause, kRetryWaitMin, kRetryWaitMax);
}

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

bool valid_key(std::string_view key) noexcept {
  return std::none_of(key.begin(), key.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != 0x09) || b == 0x7f;
  });
}

HttpTransport::HttpTransport(http::Client http, SharedKey key, std::string rest_base)
    : http_(std::move(http)), key_(std::move(key)), rest_base_(std::move(rest_base)) {}

async::Task<ProviderResult<json::Value>> HttpTransport::get(std::string path, QueryPairs query,
                                                            async::CancellationToken token) {
  auto locked = co_await token.run_until_cancelled(last_response_at_.lock());
  if (!locked) co_return std::unexpected(cancelled());
  auto& last_response_at = **locked;
  for (std::size_t attempt = 0; attempt < kMaxAttempts; ++attempt) {
    if (last_response_at) {
      const auto due = *last_response_at + kRequestSpacing;
      if (async::now() < due) {
        if (!co_await token.run_until_cancelled(async::sleep_until(due))) co_return std::unexpected(cancelled());
      }
    }
    auto request = http::Request::get(rest_base_ + path);
    request.query = query;
    request.max_body_bytes = kMaxBodyBytes;
    // The key goes per request from its zeroing buffer, never into the client's settings.
    request.headers.emplace_back("x-api-key", std::string(key_->view()));
    auto result = co_await http_.send(std::move(request), token);
    if (!result) {
      if (result.error().is_cancelled() || token.is_cancelled()) co_return std::unexpected(cancelled());
      if (log::enabled(log::Level::Warn)) {
        log::warn("kova.lse", "request_failed", {{"path", path}, {"error", result.error().text()}});
      }
      co_return std::unexpected(error(ProviderErrorKind::Unavailable, true));
    }
    last_response_at = async::now();
    const int status = result->status;
    if (status >= 200 && status <= 299) {
      auto parsed = json::parse(result->body);
      if (!parsed) co_return std::unexpected(error(ProviderErrorKind::MalformedResponse, true));
      co_return std::move(*parsed);
    }
    if (status == 400 || status == 404) co_return std::unexpected(error(ProviderErrorKind::InvalidRequest, false));
    if (status == 401 || status == 403) co_return std::unexpected(error(ProviderErrorKind::Unauthorized, false));
    if (status != 429) co_return std::unexpected(error(ProviderErrorKind::Unavailable, true));
    if (attempt + 1 == kMaxAttempts) break;
    const auto pause = rate_limit_pause(result->header("Retry-After"), attempt);
    if (!co_await token.run_until_cancelled(async::sleep_for(pause))) co_return std::unexpected(cancelled());
  }
  co_return std::unexpected(error(ProviderErrorKind::RateLimited, true));
}

LseClient::LseClient(std::shared_ptr<LseTransport> transport, SharedKey key, LseClientOptions options)
    : transport_(std::move(transport)), key_(std::move(key)), options_(std::move(options)) {}

ProviderResult<std::shared_ptr<LseClient>> LseClient::create(std::string_view api_key, LseClientOptions options) {
  if (!valid_key(api_key)) return std::unexpected(error(ProviderErrorKind::InvalidRequest, false));
  clients::ClientEnvironment env;
  env.ca_pem = options.ca_pem;
  auto builder = clients::builder(clients::lse(), env);
  builder.max_body_bytes(kMaxBodyBytes);
  auto http = builder.build();
  if (!http) return std::unexpected(error(ProviderErrorKind::Unavailable, true));
  auto key = std::make_shared<const secret_store::SecretBytes>(secret_store::SecretBytes::copy_of(api_key));
  auto transport = std::make_shared<HttpTransport>(std::move(*http), key, options.endpoints.rest_base);
  return std::make_shared<LseClient>(std::move(transport), std::move(key), std::move(options));
}

std::shared_ptr<LseClient> LseClient::with_transport(std::shared_ptr<LseTransport> transport, std::string_view api_key,
                                                     LseClientOptions options) {
  auto key = std::make_shared<const secret_store::SecretBytes>(secret_store::SecretBytes::copy_of(api_key));
  return std::make_shared<LseClient>(std::move(transport), std::move(key), std::move(options));
}

async::Task<ProviderResult<json::Value>> LseClient::get(std::string path, QueryPairs query,
                                                        async::CancellationToken token) const {
  co_return co_await transport_->get(std::move(path), std::move(query), std::move(token));
}

async::Task<ProviderResult<void>> LseClient::probe(async::CancellationToken token) const {
  auto answer = co_await get("/usage", {}, std::move(token));
  if (!answer) co_return std::unexpected(answer.error());
  co_return ProviderResult<void>{};
}

std::shared_ptr<const LseCatalog> LseClient::fresh_snapshot() const {
  std::lock_guard lock(cache_mutex_);
  if (!cache_) return nullptr;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(async::now() - cache_->loaded_at);
  return age.count() <= 899 ? cache_->catalog : nullptr;
}

async::Task<ProviderResult<std::shared_ptr<const LseCatalog>>> LseClient::load_snapshot(async::CancellationToken token) {
  if (auto fresh = fresh_snapshot()) co_return fresh;
  auto locked = co_await token.run_until_cancelled(load_lock_.lock());
  if (!locked) co_return std::unexpected(cancelled());
  // Another caller may have loaded while this one waited.
  if (auto fresh = fresh_snapshot()) co_return fresh;

  LseCatalog catalog;
  std::optional<ProviderError> rest_error;
  auto answer = co_await get("/catalog", {}, token);
  if (!answer) {
    if (answer.error().kind == ProviderErrorKind::Cancelled) co_return std::unexpected(answer.error());
    rest_error = answer.error();
  } else {
    auto rows = read_catalog_rows(*answer);
    if (!rows) co_return std::unexpected(error(ProviderErrorKind::MalformedResponse, true));
    log_skipped_rows("/catalog", rows->skipped);
    for (auto& row : rows->rows) {
      if (auto series = catalog_row_to_macro_series(row)) catalog.macro_series.push_back(std::move(*series));
      if (auto instrument = catalog_row_to_instrument(std::move(row))) catalog.instruments.push_back(std::move(*instrument));
    }
  }
  if (!key_->empty()) {
    realtime::StreamConnect connect;
    connect.url = options_.endpoints.stream_url;
    connect.ca_pem = options_.ca_pem;
    auto stream_rows = co_await realtime::fetch_stream_catalogue(key_->view(), std::move(connect), token);
    if (stream_rows) {
      std::unordered_set<std::string> keys;
      for (const auto& instrument : catalog.instruments) keys.insert(merge_key(instrument));
      for (const auto& row : *stream_rows) {
        auto instrument = stream_catalog_row_to_instrument(row);
        if (!instrument || !keys.insert(merge_key(*instrument)).second) continue;
        catalog.instruments.push_back(std::move(*instrument));
      }
    }
  }
  if (token.is_cancelled()) co_return std::unexpected(cancelled());
  if (catalog.instruments.empty()) {
    co_return std::unexpected(rest_error.value_or(error(ProviderErrorKind::Unavailable, true)));
  }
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
  co_return **snapshot;
}

}  // namespace kova::provider::lse
