// Bodies of the company commands over daily closes: return statistics, ratio analysis and
// dividends. Each needs the stored LSE key; Yahoo is a second source when it can be had.
#pragma once

#include <expected>

#include "commands/adapter.hpp"
#include "core/app_error.hpp"
#include "kova/domain/company_analysis_requests.hpp"
#include "kova/domain/company_dividends.hpp"
#include "kova/domain/company_requests.hpp"
#include "kova/domain/company_statistics.hpp"
#include "kova/domain/ratio_analysis.hpp"

namespace kova::app::commands {

// Through the statistics cache (the closes of the ticker, SPY and QQQ for 30 minutes).
async::Task<std::expected<domain::CompanyStatistics, AppError>> get_company_statistics(
    Context& ctx, const domain::CompanyStatisticsRequest& request);

// Through the ratio series cache (30 minutes per symbol); a blank benchmark is no benchmark.
async::Task<std::expected<domain::RatioAnalysis, AppError>> get_ratio_analysis(
    Context& ctx, const domain::RatioAnalysisRequest& request);

// Through the dividends cache (30 minutes).
async::Task<std::expected<domain::CompanyDividends, AppError>> get_company_dividends(
    Context& ctx, const domain::CompanyDividendsRequest& request);

}  // namespace kova::app::commands
