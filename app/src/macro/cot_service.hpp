// Commitments of Traders: the regulator's client behind its source interface, the answers kept
// per key (the report, or "displaySymbol:limit" for a history) under an async lock, and a
// one-permit gate so that concurrent callers share one refresh. A failed refresh answers the
// kept copy, whatever its age, with a warning.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/app_error.hpp"
#include "kova/async/cancellation.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/mutex.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/semaphore.hpp"
#include "kova/domain/cot.hpp"
#include "kova/provider/cot_report_source.hpp"

namespace kova::app {

class AppState;

namespace cot {

inline constexpr std::string_view kSource = "CFTC Public Reporting";
inline constexpr std::string_view kTarget = "kova.cot";
inline constexpr std::string_view kReportStale = "The CFTC refresh failed; showing the last published report.";
inline constexpr std::string_view kHistoryStale = "The CFTC refresh failed; showing the last published history.";
// A kept answer younger than this is answered without asking the regulator (reports are weekly).
inline constexpr std::chrono::seconds kFreshFor{1800};
inline constexpr std::uint16_t kLeastLimit = 2;
inline constexpr std::uint16_t kMostLimit = 260;

std::uint16_t clamp_limit(std::uint16_t limit) noexcept;
// "displaySymbol:limit", the history's cache key.
std::string history_key(std::string_view display_symbol, std::uint16_t limit);
// The sectors of the rows, each once, in the enumeration's order.
std::vector<domain::CotSector> report_sectors(std::span<const domain::CotSymbolRow> rows);
// The newest row less the one before it (rows oldest first); every value none with fewer than two.
domain::CotNetPoint weekly_change(std::span<const domain::CotSymbolRow> oldest_first);

using Rows = std::shared_ptr<const std::vector<domain::CotSymbolRow>>;

class CotService {
 public:
  explicit CotService(std::shared_ptr<provider::CotReportSource> source);

  // The latest report of the followed contracts.
  async::Task<std::expected<domain::CotReport, AppError>> symbols(async::CancellationToken token);
  // One contract's history: an unknown or blank symbol is InvalidMarketRequest without a request.
  async::Task<std::expected<domain::CotHistory, AppError>> history(domain::CotHistoryRequest request,
                                                                  async::CancellationToken token);

  // Callers waiting for the one refresh in flight (tests).
  std::size_t waiting_refreshes() const { return refresh_gate_.waiting(); }

 private:
  struct Entry {
    Rows rows;
    async::Instant stored_at;
  };
  struct Loaded {
    Rows rows;
    std::optional<std::string> stale_reason;  // set when the kept copy stands in for a failed refresh
  };
  using Fetch = std::function<async::Task<provider::ProviderResult<std::vector<domain::CotSymbolRow>>>()>;

  async::Task<std::optional<Rows>> kept(const std::string& key, bool fresh_only);
  async::Task<std::expected<Loaded, AppError>> load(std::string key, Fetch fetch);

  std::shared_ptr<provider::CotReportSource> source_;
  async::Mutex<std::unordered_map<std::string, Entry>> answers_;
  async::Semaphore refresh_gate_{1};
};

}  // namespace cot

// The application's COT service, built on first use over the "cftc.reporting" endpoint;
// ProviderOperationFailed when its client cannot be built.
std::expected<std::shared_ptr<cot::CotService>, AppError> cftc_client(AppState& state);

}  // namespace kova::app
