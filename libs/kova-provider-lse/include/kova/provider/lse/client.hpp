// The vendor's REST client: request starts spaced, rate-limit retries, the status table, the
// connection probe and the row envelope of answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/async/single_flight.hpp"
#include "kova/http/client.hpp"
#include "kova/json/value.hpp"
#include "kova/domain/market_data.hpp"
#include "kova/provider/lse/catalogue.hpp"
#include "kova/provider/market_data_provider.hpp"
#include "kova/provider/provider_error.hpp"
#include "kova/provider/rest_endpoint.hpp"
#include "kova/secret_store/secret_bytes.hpp"

namespace kova::provider::lse {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kRequestSpacing = 200ms;
// Requests of one client in flight at once: a slow answer holds back no other request.
inline constexpr std::size_t kMaxInFlight = 8;
inline constexpr std::size_t kMaxAttempts = 3;
inline constexpr std::chrono::milliseconds kRateLimitStep = 750ms;
inline constexpr std::chrono::milliseconds kRetryWaitMin = 500ms;
inline constexpr std::chrono::milliseconds kRetryWaitMax = 5s;
// Largest answer body read; the catalogue is the biggest answer by far.
inline constexpr std::size_t kMaxBodyBytes = 64u * 1024 * 1024;

// Where the vendor lives: its REST base (ending in "/vault") and its price stream address.
struct LseEndpoints {
  std::string rest_base;
  std::string stream_url;
};

struct LseClientOptions {
  LseEndpoints endpoints;
  std::optional<std::string> ca_pem;  // trust only this CA (tests)
};

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The key, held in zeroing memory and shared by the client and its transport.
using SharedKey = std::shared_ptr<const secret_store::SecretBytes>;

// Performs one exchange; another transport may stand in for the HTTP one.
class LseTransport {
 public:
  virtual ~LseTransport() = default;
  virtual async::Task<ProviderResult<json::Value>> get(std::string path, QueryPairs query,
                                                       async::CancellationToken token) = 0;
};

// The outside-service layer's settings for the vendor: the status table, the 64 MiB cap, starts
// 200 ms apart with up to eight in flight, three attempts on 429, and the key as a secret of
// the REST base's origin.
RestEndpointOptions lse_endpoint_options(std::string_view api_key, std::string_view rest_base);

// The HTTP transport over the outside-service layer.
class HttpTransport final : public LseTransport {
 public:
  HttpTransport(RestEndpoint endpoint, std::string rest_base);
  async::Task<ProviderResult<json::Value>> get(std::string path, QueryPairs query,
                                               async::CancellationToken token) override;

 private:
  RestEndpoint endpoint_;
  std::string rest_base_;
};

// The pause before the next attempt after a 429: the Retry-After seconds when the header is
// a plain count, else 750 ms times (attempt + 1); clamped to 500 ms .. 5 s.
std::chrono::milliseconds rate_limit_pause(std::optional<std::string_view> retry_after, std::size_t attempt);

// The rows of an answer: an array's elements, or the first non-empty list found under
// "rows", "data", "results", "items", "contracts", "bars" (in that order, to any depth).
std::vector<json::Value> unwrap_row_envelope(json::Value value);

// True when the key may travel as a header value (no control byte but tab, no 0x7F).
bool valid_key(std::string_view key) noexcept;

// The REST client, registered as the market-data provider londonStrategicEdge.
class LseClient final : public MarketDataProvider, public std::enable_shared_from_this<LseClient> {
 public:
  // Checks the key and builds the HTTP client; sends nothing.
  static ProviderResult<std::shared_ptr<LseClient>> create(std::string_view api_key, LseClientOptions options);
  // Over another transport (tests of the operations).
  static std::shared_ptr<LseClient> with_transport(std::shared_ptr<LseTransport> transport, std::string_view api_key,
                                                   LseClientOptions options);

  LseClient(const LseClient&) = delete;
  LseClient& operator=(const LseClient&) = delete;

  // One exchange: GET base+path with the pairs form-encoded, the JSON body or the error.
  async::Task<ProviderResult<json::Value>> get(std::string path, QueryPairs query, async::CancellationToken token) const;
  // GET "/usage"; any JSON body is success.
  async::Task<ProviderResult<void>> probe(async::CancellationToken token) const;

  // The catalogue, from the cache when it is younger than 900 s, else loaded once for every
  // caller waiting (the REST catalogue and the stream's symbol list). A load holds only its
  // own lock: searches with a fresh snapshot never wait for it.
  async::Task<ProviderResult<LseCatalog>> catalog(async::CancellationToken token);

  // ---- the market-data provider ----
  ProviderId id() const noexcept override { return ProviderId::LondonStrategicEdge; }
  // search, quote, priceHistory.
  std::span<const ProviderCapability> capabilities() const noexcept override;
  // The probe.
  async::Task<ProviderResult<void>> test_connection(async::CancellationToken token) override;
  // Search over the catalogue; an empty query or a zero limit answers nothing at once.
  async::Task<ProviderResult<std::vector<domain::InstrumentSearchHit>>> search(
      domain::InstrumentSearchRequest request, async::CancellationToken token) override;
  // The newest minute (else daily) close, the previous daily close and the day's volume.
  async::Task<ProviderResult<domain::Quote>> quote(domain::QuoteRequest request, async::CancellationToken token) override;
  async::Task<ProviderResult<domain::PriceHistory>> history(domain::HistoryRequest request,
                                                            async::CancellationToken token) override;

  const LseEndpoints& endpoints() const noexcept { return options_.endpoints; }
  const LseClientOptions& options() const noexcept { return options_; }
  // The key, for the stream's catalogue exchange; never logged.
  std::string_view key() const noexcept { return key_->view(); }

  LseClient(std::shared_ptr<LseTransport> transport, SharedKey key, LseClientOptions options);

 private:
  struct Snapshot {
    std::shared_ptr<const LseCatalog> catalog;
    async::Instant loaded_at;
  };
  std::shared_ptr<const LseCatalog> fresh_snapshot() const;
  async::Task<ProviderResult<std::shared_ptr<const LseCatalog>>> load_snapshot(async::CancellationToken token);

  using CatalogLoad = ProviderResult<std::shared_ptr<const LseCatalog>>;
  async::Task<CatalogLoad> load_catalog(async::CancellationToken token);

  std::shared_ptr<LseTransport> transport_;
  SharedKey key_;
  LseClientOptions options_;
  mutable std::mutex cache_mutex_;  // held only to read or replace the snapshot pointer
  std::optional<Snapshot> cache_;
  async::KeyedSingleFlight<int, CatalogLoad> loads_;  // one catalogue load for every caller
};

}  // namespace kova::provider::lse
