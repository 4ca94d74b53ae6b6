// The table of overall limits. Where a command's own work already has a limit over the whole
// load, the command's limit is that one; the others are this table's own, chosen to leave every
// chained call its client's limit once or twice over.
#include "commands/command_limits.hpp"

#include <array>
#include <string>

#include "commands/provider_operation.hpp"
#include "core/app_error.hpp"
#include "kova/provider/lse/client.hpp"
#include "kova/provider/marketbeat/client.hpp"

namespace kova::app::commands {

namespace {

using std::chrono::seconds;

// A command whose loads run under the provider-operation wrapper's own deadline answers that
// deadline's failure and record; its limit only backs the wrapper up, a little beyond it (the
// command's checks and credential reads come first).
constexpr seconds kBehindTheWrapper = kProviderOperationTimeout + seconds{10};

// One LSE exchange at its worst: three attempts under the client's 12 s request limit with the
// longest pause between them.
constexpr int kLseAttempts = static_cast<int>(provider::lse::kMaxAttempts);
constexpr seconds kLseExchange =
    kLseAttempts * seconds{12} +
    (kLseAttempts - 1) * std::chrono::duration_cast<seconds>(provider::lse::kRetryWaitMax);
// The catalogue behind the macro series: one exchange, then the stream's symbol list (10 s to
// open, 12 s for the exchange).
constexpr seconds kLseCatalogue = kLseExchange + seconds{22};
// The comparisons run one after another: the primary and up to 8 comparison loads, each under
// the wrapper's deadline, then up to 8 macro series, one catalogue load and one "/series"
// exchange each at most. A silent comparison is a warning on that comparison only, so the limit
// covers them all.
constexpr seconds kComparisonsLimit = 9 * kProviderOperationTimeout + 8 * (kLseCatalogue + kLseExchange) + seconds{10};

// What the limit answers.
enum class Answer : std::uint8_t { ProviderUnavailable, CallPageUnreachable, CallFileUnreachable };

struct Limit {
  std::string_view command;
  seconds limit;
  Answer answer = Answer::ProviderUnavailable;
};

constexpr std::array kLimits{
    // Quotes and market views (the views' rows answer on their own earlier, at 25 s).
    Limit{"get_quote", seconds{30}},
    Limit{"get_history", seconds{30}},
    Limit{"search_instruments", seconds{30}},
    Limit{"get_market_overview", seconds{30}},
    Limit{"get_forex_matrix", seconds{30}},
    Limit{"get_sector_rotation", seconds{30}},
    Limit{"get_market_movers", seconds{25}},
    Limit{"get_equity_screener", seconds{30}},
    Limit{"get_intraday_market_map", seconds{35}},
    // Charts.
    Limit{"get_chart_history", kBehindTheWrapper},
    Limit{"export_price_history", seconds{45}},
    Limit{"get_chart_comparisons", kComparisonsLimit},
    Limit{"search_chart_macro", seconds{45}},
    Limit{"get_chart_events", seconds{45}},
    // Company data; the SEC documents are the largest answers.
    Limit{"get_company_profile", seconds{45}},
    Limit{"get_company_earnings", seconds{45}},
    Limit{"get_company_ownership", seconds{45}},
    Limit{"get_company_statistics", seconds{45}},
    Limit{"get_ratio_analysis", seconds{45}},
    Limit{"get_company_dividends", seconds{45}},
    Limit{"get_chart_fundamentals", seconds{45}},
    Limit{"get_company_peers", kBehindTheWrapper},
    Limit{"get_company_financials", seconds{60}},
    Limit{"get_revenue_segments", seconds{60}},
    // SEC filings.
    Limit{"get_filing_document", seconds{60}},
    Limit{"get_thirteen_f_holdings", seconds{60}},
    Limit{"search_thirteen_f_filers", seconds{60}},
    // Options.
    Limit{"get_option_chain", seconds{45}},
    Limit{"get_option_quotes", seconds{30}},
    Limit{"get_option_gamma_exposure", seconds{45}},
    Limit{"get_option_strike_flow", seconds{45}},
    Limit{"get_option_volatility_surface", seconds{45}},
    // Earnings.
    Limit{"get_earnings_calendar", seconds{45}},
    Limit{"get_earnings_calls_board", seconds{30}, Answer::CallPageUnreachable},
    Limit{"get_earnings_call_detail", seconds{30}, Answer::CallPageUnreachable},
    Limit{"get_earnings_call_transcript", seconds{45}, Answer::CallFileUnreachable},
    Limit{"fetch_earnings_call_document", seconds{90}, Answer::CallFileUnreachable},
    // Commitments of Traders and the economic calendar.
    Limit{"get_economic_calendar", seconds{30}},
    Limit{"get_cot_history", seconds{30}},
    Limit{"get_cot_symbols", seconds{30}},
};

const Limit* find(std::string_view command) {
  for (const auto& row : kLimits)
    if (row.command == command) return &row;
  return nullptr;
}

}  // namespace

std::optional<seconds> network_limit(std::string_view command) {
  const auto* row = find(command);
  if (row == nullptr) return std::nullopt;
  return row->limit;
}

CommandError network_limit_error(std::string_view command) {
  const auto* row = find(command);
  const Answer answer = row ? row->answer : Answer::ProviderUnavailable;
  switch (answer) {
    case Answer::CallPageUnreachable:
      return app_error_to_command_error(
          AppError::earnings_call_unavailable(std::string(provider::marketbeat::kPageUnreachable), true));
    case Answer::CallFileUnreachable:
      return app_error_to_command_error(
          AppError::earnings_call_unavailable(std::string(provider::marketbeat::kFileUnreachable), true));
    case Answer::ProviderUnavailable:
      break;
  }
  return app_error_to_command_error(AppErrorKind::ProviderOperationFailed);
}

}  // namespace kova::app::commands
