// Bodies of the chart bar commands: get_chart_history, export_price_history and
// search_chart_macro, and the one chart load that the comparisons share.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "chart_sources/chart_history.hpp"
#include "commands/adapter.hpp"
#include "kova/domain/chart_data_json.hpp"

namespace kova::app::commands {

inline constexpr std::size_t kMaxExportRows = 20'000;

// The CSV text of an export and the figures of its result (path left empty).
struct PriceHistoryCsv {
  std::string text;
  domain::PriceHistoryExportResult result;
};
// The header and at most the first 20,000 bars; truncated when more came back or the
// response carries a warning.
PriceHistoryCsv write_price_history_csv(const domain::ChartHistoryResponse& response);

// The destination check: not blank, absolute, not an existing folder, in an existing folder.
// Touches the file system: call it off the runtime workers.
bool export_path_acceptable(const std::string& path);

// Replaces the file by the text: written beside it under a temporary name, flushed, then renamed
// over it, so a failed write never leaves a half-written file at the path.
bool write_file_atomically(const std::filesystem::path& path, const std::string& text);

// What every chart load needs: the LSE provider (required: its error ends the command), the
// keyless provider (null when it cannot be set up) and the shared cache.
struct ChartProviders {
  std::shared_ptr<provider::MarketDataProvider> lse;
  std::shared_ptr<provider::MarketDataProvider> keyless;
  std::shared_ptr<chart_history::ChartHistoryCache> cache;
};
std::expected<ChartProviders, AppError> chart_providers(AppState& state);

// One load of the history request under the provider-operation wrapper (30 s) with the
// operation's name and a child of the application's token.
async::Task<std::expected<domain::ChartHistoryResponse, AppError>> run_chart_load(AppState& state,
                                                                                 ChartProviders providers,
                                                                                 domain::ChartHistoryRequest request,
                                                                                 std::string operation);

async::Task<Result<domain::ChartHistoryResponse>> get_chart_history(Context& ctx,
                                                                    const domain::ChartHistoryRequest& request);

// Writes only to a path that the calling window's save dialog answered within its lifetime;
// a written file uses that answer up.
async::Task<Result<domain::PriceHistoryExportResult>> export_price_history(
    Context& ctx, const domain::PriceHistoryExportRequest& request);

async::Task<Result<domain::ChartMacroSearchResult>> search_chart_macro(Context& ctx,
                                                                       const domain::ChartMacroSearchRequest& request);

}  // namespace kova::app::commands
