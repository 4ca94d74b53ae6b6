// The Commitments of Traders client of the regulator's keyless open-data interface: one GET of
// the legacy futures-only resource per call, through the outside-service layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kova/http/client.hpp"
#include "kova/provider/cftc/contracts.hpp"
#include "kova/provider/cftc/wire.hpp"
#include "kova/provider/cot_report_source.hpp"
#include "kova/provider/rest_endpoint.hpp"

namespace kova::provider::cftc {

// A latest-report answer spans four weekly reports of every followed contract, so a contract
// that missed the newest week still has a row.
inline constexpr std::size_t kLatestReportWeeks = 4;
// Far above the largest answer asked for (260 rows).
inline constexpr std::size_t kMaxBodyBytes = 16u * 1024 * 1024;

struct CftcClientOptions {
  std::string base_url;               // the service's origin, without the resource path
  std::optional<std::string> ca_pem;  // trust only this CA (tests)
  std::size_t max_body_bytes = kMaxBodyBytes;
};

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The query of the latest report and of one contract's history (form-encoded by the client).
QueryPairs latest_report_query();
QueryPairs contract_history_query(const FollowedContract& contract, std::uint16_t limit);

// The rows of followed contracts in an answer body, in its order; rows of other contracts are
// dropped, unreadable ones skipped and logged. Anything but a JSON array is MalformedResponse.
ProviderResult<std::vector<domain::CotSymbolRow>> read_followed_rows(std::string_view body);

// The layer's settings: the common status table (400/404 InvalidRequest, 401/403 Unauthorized,
// 429 RateLimited, every other non-2xx Unavailable), the cap, an unreadable answer not retryable.
RestEndpointOptions cftc_endpoint_options(std::size_t max_body_bytes);

class CftcClient final : public CotReportSource {
 public:
  // Builds the HTTP client (service agent, 6 s, 25 s); sends nothing.
  static ProviderResult<std::shared_ptr<CftcClient>> create(CftcClientOptions options);

  ProviderId id() const noexcept override { return ProviderId::Cftc; }
  async::Task<ProviderResult<std::vector<domain::CotSymbolRow>>> latest_report(async::CancellationToken token) override;
  async::Task<ProviderResult<std::vector<domain::CotSymbolRow>>> contract_history(
      std::string contract_code, std::uint16_t limit, async::CancellationToken token) override;

  CftcClient(http::Client http, CftcClientOptions options);

 private:
  async::Task<ProviderResult<std::vector<domain::CotSymbolRow>>> fetch(QueryPairs query, async::CancellationToken token);

  RestEndpoint endpoint_;
  CftcClientOptions options_;
};

}  // namespace kova::provider::cftc
